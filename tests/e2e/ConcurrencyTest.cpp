// Many requests in flight at once against the real runner: reads and writes of the same element
// never see a torn value, batch reads stay whole, key sets replaced while requests run take
// effect without disturbing them, and a stop while requests run ends cleanly.
// scripts/test also runs these under ThreadSanitizer.

#include "Harness.hpp"
#include "IssuerKey.hpp"

#include "support/Responses.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {
namespace {

// Client threads at once. The Windows on ARM64 build runs here under Wine through qemu, where
// client threads beyond the cores spend minutes spinning on a contended lock (one atomic
// compare-and-swap takes nearly all the time) and requests miss their deadlines: there, one
// client per core.
#if defined(_WIN32) && defined(__aarch64__)
const int kClients = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 32u));
#else
constexpr int kClients = 32;
#endif
constexpr int kRequestsPerClient = 8;

// The values written to the shared element: long runs of one letter, so a value pieced together
// from two writes shows.
std::string written(int writer) {
    return std::string(2000, static_cast<char>('A' + writer % 26));
}

std::string document(const std::string& value) {
    return R"({"value":")" + value + R"(","quality":"good"})";
}

const Harness::Model kModel{
    .elements = R"("shared": {"type": "string", "value": ")" + written(0) + R"("},
                   "fixed": {"type": "double", "value": 2.5, "attributes": {"unit": "bar"}})",
    .endpoints = R"("/plant/shared": "shared", "/plant/line/fixed": "fixed")",
    .serverMembers = R"("extraReadAttributes": ["unit"])",
};

// Runs body(client, request) for kRequestsPerClient requests on each of kClients threads at
// once; the failures, as text.
std::vector<std::string> inParallel(const std::function<std::string(int, int)>& body) {
    std::vector<std::vector<std::string>> failures(kClients);
    std::atomic<int> waiting{kClients};
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client)
        clients.emplace_back([&, client] {
            --waiting;
            while (waiting.load() > 0)
                std::this_thread::yield();
            for (int request = 0; request < kRequestsPerClient; ++request) {
                try {
                    if (std::string failure = body(client, request); !failure.empty())
                        failures[client].push_back(std::move(failure));
                } catch (const std::exception& error) {
                    failures[client].push_back(error.what());
                }
            }
        });
    for (std::thread& client : clients)
        client.join();
    std::vector<std::string> all;
    for (auto& list : failures)
        all.insert(all.end(), list.begin(), list.end());
    return all;
}

std::string firstLine(const std::string& reply) {
    return reply.substr(0, std::min<std::size_t>(reply.find('\n'), 200));
}

TEST(Concurrency, ReadsWritesAndBatchReadsOfOneElementAreNeverTorn) {
    Harness server(kModel);
    std::set<std::string> readable;
    std::set<std::string> batches;
    for (int writer = 0; writer < kClients; ++writer) {
        readable.insert(jsonResponse(document(written(writer))));
        batches.insert(jsonResponse("[" + document(written(writer)) +
                                    R"(,{"value":2.5,"quality":"good","unit":"bar"}])"));
    }

    // A third of the clients write, a third read and a third read in batches, query and body
    // forms alternating.
    const auto failures = inParallel([&](int client, int request) -> std::string {
        std::string reply;
        switch (client % 3) {
        case 0:
            reply = server.exchange(server.request("POST", "/plant/shared",
                                                   R"({"value": ")" + written(client) + R"("})"));
            return reply == kNoContent ? "" : "write: " + firstLine(reply);
        case 1:
            reply = server.exchange(server.request("GET", "/plant/shared"));
            return readable.contains(reply) ? "" : "read: " + firstLine(reply);
        default:
            reply = server.exchange(
                request % 2 == 0
                    ? server.request("GET", "/plant/.batch-read?_=shared+line%2Ffixed")
                    : server.request("POST", "/plant/.batch-read", R"(["shared", "line/fixed"])"));
            return batches.contains(reply) ? "" : "batch: " + firstLine(reply);
        }
    });
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
    EXPECT_EQ(server.stop(), 0) << server.process().standardError();
}

TEST(Concurrency, KeySetReplacedWhileRequestsRun) {
    const IssuerKey kept("kept");
    const IssuerKey rotating("rotating");
    Harness::Model model = kModel;
    model.verification = R"("@JWKS": {"jwksFile": "$DIR/keys.json"})";
    model.files = {{"keys.json", keySet({&kept})}};
    Harness server(model);
    const std::filesystem::path file = server.directory() / "keys.json";
    const std::string expected = jsonResponse(R"({"value":2.5,"quality":"good","unit":"bar"})");
    const std::string read = "GET /plant/line/fixed HTTP/1.1\r\nHost: localhost\r\n"
                             "Authorization: Bearer " +
                             kept.token() + "\r\n\r\n";

    // The set changes every few tenths of a second, always holding the key the clients use,
    // until the clients are done and at least two reloads were logged.
    std::atomic<bool> done{false};
    std::string replaceError;
    std::thread replacer([&] {
        try {
            for (int round = 0; !done.load(); ++round) {
                const auto keys =
                    round % 2 == 0 ? std::vector{&kept, &rotating} : std::vector{&kept};
                std::ofstream(server.directory() / "keys.tmp", std::ios::binary) << keySet(keys);
                test::replaceFile(server.directory() / "keys.tmp", file);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        } catch (const std::exception& e) {
            replaceError = e.what();
            done = true;
        }
    });
    const auto reloads = [&] {
        const std::string out = server.process().standardOutput();
        std::size_t count = 0;
        for (std::size_t at = 0; (at = out.find("\" reloaded, key IDs in use", at)) != out.npos;
             ++at)
            ++count;
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::vector<std::string> failures;
    while (failures.empty() && !done.load() && (reloads() < 2) &&
           std::chrono::steady_clock::now() < deadline)
        failures = inParallel([&](int, int) -> std::string {
            const std::string reply = server.exchange(read);
            return reply == expected ? "" : "read: " + firstLine(reply);
        });
    done = true;
    replacer.join();
    EXPECT_EQ(replaceError, "");
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
    EXPECT_GE(reloads(), 2u);
    EXPECT_EQ(server.stop(), 0) << server.process().standardError();
}

TEST(Concurrency, StopWhileRequestsRunEndsCleanly) {
    Harness server(kModel);
    const std::string read = server.request("GET", "/plant/line/fixed");
    const std::string expected = jsonResponse(R"({"value":2.5,"quality":"good","unit":"bar"})");
    const std::string write =
        server.request("POST", "/plant/shared", R"({"value": ")" + written(1) + R"("})");

    // Each client sends requests until one after the stop is refused. An answer is either whole
    // or missing (connection refused or closed without a reply), never partial or wrong.
    std::atomic<bool> stopped{false};
    std::atomic<int> answered{0};
    std::vector<std::vector<std::string>> failures(kClients);
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client)
        clients.emplace_back([&, client] {
            const bool writer = client % 2 == 0;
            for (;;) {
                const bool late = stopped.load();
                std::string reply;
                try {
                    reply = server.exchange(writer ? write : read);
                } catch (const std::runtime_error&) {
                    if (late)
                        return;
                    continue;
                }
                if (reply.empty())
                    continue;
                // Answers given while the Server stops say that it closes the connection.
                if (const std::size_t close = reply.find("\r\nConnection: close\r\n");
                    close != std::string::npos)
                    reply.erase(close, 19);
                if (reply == (writer ? kNoContent : expected))
                    ++answered;
                else
                    failures[client].push_back(firstLine(reply));
            }
        });
    // The stop comes once every client is busy (or after a minute, which the check below
    // reports), so requests are in flight while it runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (answered.load() < kClients && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int answeredBeforeStop = answered.load();
    const int status = server.stop();
    stopped = true;
    for (std::thread& client : clients)
        client.join();

    EXPECT_GE(answeredBeforeStop, kClients);
    EXPECT_EQ(status, 0) << server.process().standardError();
    for (int client = 0; client < kClients; ++client)
        EXPECT_TRUE(failures[client].empty()) << "client " << client << ": " << failures[client][0];
}

} // namespace
} // namespace korvane::test
