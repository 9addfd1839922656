// The real runner under an address-space limit a little above what it uses once started, with
// large writes, reads, batch reads and new connections at once: while memory is short it may
// answer 503 or close connections, but it never ends, and once the limit is lifted it serves as
// before. Linux only: the limit is set on the running process with prlimit (util-linux).

#include "Harness.hpp"

#include "support/Responses.hpp"
#include "support/TlsClient.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
// The large element's values: a handful in flight, each held in a few copies, pass all but the
// largest margin.
constexpr std::size_t kLargeValue = 16 * kMiB;
// Each kind of client runs this many threads, each this many requests.
constexpr int kThreadsPerKind = 3;
constexpr int kRequestsPerThread = 6;
// Connections a connecting client holds open at once before closing them.
constexpr int kHeldConnections = 40;

const Harness::Model kModel{
    .elements = R"("large": {"type": "string", "value": "x"},
                   "small": {"type": "double", "value": 2.5})",
    .endpoints = R"("/plant/large": "large", "/plant/small": "small")",
};

std::string largeWrite(char letter) {
    return R"({"value": ")" + std::string(kLargeValue, letter) + R"("})";
}

// The process's address space, from /proc, in bytes.
std::size_t addressSpace(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmSize:")) {
            return std::stoull(line.substr(7)) * 1024;
        }
    }
    throw std::runtime_error("no VmSize for process " + std::to_string(pid));
}

// Sets the soft address-space limit of a running process, or lifts it; false when prlimit fails.
bool limitAddressSpace(long pid, std::optional<std::size_t> bytes) {
    const std::string command = "prlimit --pid " + std::to_string(pid) + " --as=" +
                                (bytes ? std::to_string(*bytes) : std::string("unlimited")) + ":";
    return std::system(command.c_str()) == 0;
}

// What the load's requests came to.
struct Outcomes {
    std::atomic<int> served{0};
    std::atomic<int> refused{0}; // answered with another status, closed, or not connected
};

// Every kind of client at once, each taking whatever answer it gets: the runner only has to stay.
void load(const Harness& server, Outcomes& outcomes) {
    const auto count = [&outcomes](const std::string& reply) {
        ++(reply.starts_with("HTTP/1.1 2") ? outcomes.served : outcomes.refused);
    };
    const std::vector<std::function<void(int)>> kinds = {
        [&](int request) {
            count(server.exchange(server.request("POST", "/plant/large",
                                                 largeWrite(static_cast<char>('A' + request)))));
        },
        [&](int) { count(server.exchange(server.request("GET", "/plant/large"))); },
        [&](int request) {
            count(server.exchange(
                request % 2 == 0
                    ? server.request("POST", "/plant/.batch-read", R"(["large", "small", "large"])")
                    : server.request("GET", "/plant/.batch-read?_=large+small")));
        },
        [&](int) {
            std::vector<std::unique_ptr<TlsClient>> held;
            for (int i = 0; i < kHeldConnections; ++i) {
                held.push_back(std::make_unique<TlsClient>(server.port()));
            }
            ++outcomes.served;
        },
    };
    std::vector<std::thread> clients;
    for (const auto& kind : kinds) {
        for (int thread = 0; thread < kThreadsPerKind; ++thread) {
            clients.emplace_back([&kind, &outcomes] {
                for (int request = 0; request < kRequestsPerThread; ++request) {
                    try {
                        kind(request);
                    } catch (const std::exception&) {
                        // Not connected while memory is short: allowed.
                        ++outcomes.refused;
                    }
                }
            });
        }
    }
    for (std::thread& client : clients) {
        client.join();
    }
}

TEST(MemoryShortage, RunnerSurvivesEveryMarginAndServesOnceMemoryIsBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime ends the process itself when it cannot map memory";
#endif
    if (std::system("prlimit --version > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "prlimit (util-linux) is not installed";
    }
    // Margins above the address space the runner uses once it has served: none at all, a few
    // that some of the load fits in, and one that nearly all of it does.
    for (const std::size_t margin : {0 * kMiB, 32 * kMiB, 128 * kMiB, 512 * kMiB}) {
        SCOPED_TRACE("margin " + std::to_string(margin / kMiB) + " MiB");
        Harness server(kModel);
        const long pid = server.process().pid();
        // Once through everything unlimited, so that the limit falls on a runner that has
        // served each kind of request before.
        ASSERT_EQ(server.exchange(server.request("POST", "/plant/large", largeWrite('a'))),
                  kNoContent);
        ASSERT_EQ(Harness::statusLine(server.exchange(server.request("GET", "/plant/large"))),
                  "HTTP/1.1 200 OK\r\n");

        ASSERT_TRUE(limitAddressSpace(pid, addressSpace(pid) + margin));
        Outcomes outcomes;
        load(server, outcomes);
        ASSERT_TRUE(limitAddressSpace(pid, std::nullopt));
        // For the log: how short memory was at this margin.
        std::cout << "margin " << margin / kMiB << " MiB: " << outcomes.served << " served, "
                  << outcomes.refused << " refused or closed\n";

        EXPECT_FALSE(server.process().waitForExit(std::chrono::milliseconds(0)))
            << "the runner ended while memory was short:\n"
            << server.process().standardError();
        // Served as before: a write (once the connections of the load have gone), and the value
        // read back whole.
        EXPECT_TRUE(server.becomes(server.request("POST", "/plant/large", largeWrite('z')),
                                   "HTTP/1.1 204 No Content\r\n"));
        EXPECT_EQ(server.exchange(server.request("GET", "/plant/large")),
                  jsonResponse(R"({"value":")" + std::string(kLargeValue, 'z') +
                               R"(","quality":"good"})"));
        EXPECT_EQ(server.exchange(server.request("GET", "/plant/small")),
                  jsonResponse(R"({"value":2.5,"quality":"good"})"));
        EXPECT_EQ(server.stop(), 0) << server.process().standardError();
    }
}

} // namespace
} // namespace korvane::test
