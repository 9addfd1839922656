// Live value streams end to end: the runner with a Server that has "liveValues", read over TLS as
// a client reads an event stream, piece by piece.
#include "Harness.hpp"

#include "support/TlsClient.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace korvane::test {
namespace {

const Harness::Model kModel{
    .elements = R"("t": {"type": "double", "value": 1.5}, "u": {"type": "double", "value": 2.5},
                   "secret": {"type": "double", "value": 9.5},
                   "label": {"type": "string", "value": ""},
                   "command": {"type": "string", "value": "", "access": "write"})",
    .endpoints = R"("/plant/t": "t", "/plant/u": "u", "/plant/command": "command",
                    "/plant/label": "label",
                    "/vault/secret": "secret")",
    .serverMembers = R"("liveValues": {"samplingInterval": 50}, "metricsPath": "/.metrics")",
    .authentication = R"("access": [{ "path": "/", "read": true, "write": true },
                                     { "path": "/vault/", "read": false }])"};

std::string get(const std::string& target, const std::string& token, bool stream) {
    std::string text = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!token.empty())
        text += "Authorization: Bearer " + token + "\r\n";
    if (stream)
        text += "Accept: text/event-stream\r\n";
    return text + "\r\n";
}

// The body of a whole answer.
std::string bodyOf(const std::string& reply) {
    return reply.substr(reply.find("\r\n\r\n") + 4);
}

// The data line of an event.
std::string dataOf(const std::string& event) {
    const std::size_t data = event.find("data: ");
    return event.substr(data + 6, event.find('\n', data) - data - 6);
}

class LiveValuesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new Harness(kModel); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    // A client that has asked for the stream of `target` and read its head.
    static std::unique_ptr<TlsClient> open(const std::string& target,
                                           const std::string& token = server->token()) {
        auto client = std::make_unique<TlsClient>(server->port());
        client->send(get(target, token, true));
        const std::string head = client->readUntil("\r\n\r\n");
        EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"
                        "Cache-Control: no-store\r\nX-Accel-Buffering: no\r\n"
                        "Content-Type: text/event-stream\r\n\r\n");
        return client;
    }
    static void write(const std::string& path, const std::string& value) {
        const std::string reply =
            server->exchange(server->request("POST", path, R"({"value": )" + value + "}"));
        ASSERT_EQ(Harness::statusLine(reply), "HTTP/1.1 204 No Content\r\n") << reply;
    }
    // The next chunk of the answer's body: one event, a heartbeat, or "" for the last chunk. An
    // event's text holds no CR, so the chunk's CR LF ends it.
    static std::string nextChunk(TlsClient& client) {
        const std::string size = client.readUntil("\r\n");
        std::string chunk = client.readUntil("\r\n");
        EXPECT_TRUE(chunk.ends_with("\r\n")) << size << chunk;
        chunk.resize(chunk.size() - std::min<std::size_t>(2, chunk.size()));
        EXPECT_EQ(std::strtoul(size.c_str(), nullptr, 16), chunk.size()) << size << chunk;
        return chunk;
    }
    // The next event that is not a heartbeat.
    static std::string nextEvent(TlsClient& client) {
        std::string event;
        do
            event = nextChunk(client);
        while (event == ":\n\n");
        return event;
    }

    // A figure of the metrics page, or -1 when it has none.
    static long long figure(const std::string& name) {
        const std::string page = bodyOf(server->exchange(get("/.metrics", server->token(), false)));
        const std::size_t at = page.find("\n" + name + " ");
        return at == std::string::npos ? -1 : std::atoll(page.c_str() + at + name.size() + 2);
    }

    static inline Harness* server = nullptr;
};

TEST_F(LiveValuesTest, StartsWithTheGetsBodyAndTellsEachChange) {
    const std::string getBody = bodyOf(server->exchange(get("/plant/t", server->token(), false)));
    std::unique_ptr<TlsClient> client = open("/plant/t");
    const std::string snapshot = nextEvent(*client);
    EXPECT_TRUE(snapshot.starts_with("event: snapshot\nid: 1\nretry: 3000\n")) << snapshot;
    EXPECT_EQ(dataOf(snapshot), getBody);

    write("/plant/t", "4.25");
    const std::string change = nextEvent(*client);
    EXPECT_TRUE(change.starts_with("event: change\nid: 2\n")) << change;
    EXPECT_NE(dataOf(change).find("\"value\":4.25"), std::string::npos) << change;
    EXPECT_EQ(dataOf(change), bodyOf(server->exchange(get("/plant/t", server->token(), false))));

    const std::string metrics = server->exchange(get("/.metrics", server->token(), false));
    EXPECT_NE(metrics.find("korvane_webservice_live_streams_open 1\n"), std::string::npos)
        << metrics;
    EXPECT_TRUE(std::regex_search(
        metrics, std::regex("\nkorvane_webservice_live_events_sent_total [1-9][0-9]*\n")))
        << metrics;
}

TEST_F(LiveValuesTest, ABatchStreamNamesOnlyTheEntriesThatChanged) {
    const std::string target = "/plant/.batch-read?_=t+u";
    const std::string getBody = bodyOf(server->exchange(get(target, server->token(), false)));
    std::unique_ptr<TlsClient> client = open(target);
    EXPECT_EQ(dataOf(nextEvent(*client)), getBody);

    write("/plant/u", "7.5");
    const std::string change = dataOf(nextEvent(*client));
    EXPECT_TRUE(change.starts_with("{\"u\":{\"value\":7.5")) << change;
    EXPECT_EQ(change.find("\"t\""), std::string::npos) << change;
}

// A client that stops reading costs the Server a bounded amount, and once it reads again it gets
// the latest value, not every one it missed.
TEST_F(LiveValuesTest, ASlowReaderGetsTheLatestValueAndHoldsABoundedAmount) {
    // Each change is an event of over 1 MiB: had the stream queued them all, it would hold 20 MiB,
    // far more than the connection's socket buffers take.
    constexpr int kChanges = 20;
    const auto value = [](int change) {
        return "\"" + std::to_string(change) + std::string(1024 * 1024, 'x') + "\"";
    };
    std::unique_ptr<TlsClient> client = open("/plant/label");
    nextEvent(*client);

    long long mostHeld = 0;
    for (int change = 0; change < kChanges; ++change) {
        const long long samples = figure("korvane_webservice_live_samples_total");
        write("/plant/label", value(change));
        // A pass begun after the write has read it, so that every value is sampled.
        for (int poll = 0;
             poll < 10000 && figure("korvane_webservice_live_samples_total") < samples + 2;
             ++poll) {
        }
        mostHeld = std::max(mostHeld, figure("korvane_webservice_held_bytes"));
    }
    EXPECT_GT(mostHeld, 0);
    EXPECT_LT(mostHeld, 8LL << 20);

    const std::string latest = "{\"value\":" + value(kChanges - 1);
    int changes = 0;
    std::string event;
    do {
        event = nextEvent(*client);
        ++changes;
    } while (!dataOf(event).starts_with(latest) && !event.empty() && changes < kChanges);
    EXPECT_TRUE(dataOf(event).starts_with(latest)) << event.substr(0, 200);
    EXPECT_LT(changes, kChanges) << "every value was queued";
}

// A stream is judged as its GET: every refusal is the GET's, and a HEAD keeps its answer.
TEST_F(LiveValuesTest, RefusesAsTheGetRefuses) {
    struct Case {
        const char* name;
        std::string target;
        std::string token;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"no token", "/plant/t", "", "HTTP/1.1 401 Unauthorized\r\n"},
        {"refused by the access rules", "/vault/secret", server->token(),
         "HTTP/1.1 403 Forbidden\r\n"},
        {"no such endpoint", "/plant/none", server->token(), "HTTP/1.1 404 Not Found\r\n"},
        {"write-only", "/plant/command", server->token(), "HTTP/1.1 405 Method Not Allowed\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string streamed = server->exchange(get(c.target, c.token, true));
        EXPECT_EQ(Harness::statusLine(streamed), c.status);
        EXPECT_EQ(streamed, server->exchange(get(c.target, c.token, false)));
    }
    std::string head = get("/plant/t", server->token(), true);
    head.replace(0, 3, "HEAD");
    std::string plainHead = get("/plant/t", server->token(), false);
    plainHead.replace(0, 3, "HEAD");
    EXPECT_EQ(server->exchange(head), server->exchange(plainHead));
}

TEST_F(LiveValuesTest, EndsAStreamWhenItsTokenExpires) {
    const std::string token =
        server->token({{"exp", picojson::value(static_cast<double>(std::time(nullptr) + 2))}});
    std::unique_ptr<TlsClient> client = open("/plant/t", token);
    EXPECT_TRUE(nextEvent(*client).starts_with("event: snapshot\n"));
    std::string end = nextEvent(*client);
    while (end.starts_with("event: change"))
        end = nextEvent(*client);
    EXPECT_TRUE(end.starts_with("event: end\n")) << end;
    EXPECT_EQ(dataOf(end), "\"token expired\"");
    EXPECT_EQ(nextChunk(*client), "");
    EXPECT_EQ(client->readAll(), "") << "nothing after the last chunk";
}

// curl reads a stream as it comes; this one ends with its token.
TEST_F(LiveValuesTest, CurlReadsAStream) {
#ifdef _WIN32
    GTEST_SKIP() << "curl is Linux's here";
#else
    const std::string token =
        server->token({{"exp", picojson::value(static_cast<double>(std::time(nullptr) + 2))}});
    const std::string output = (server->directory() / "curl.txt").string();
    // -k: the Server's certificate is a throw-away one.
    const std::string command = "curl -sS -N -k --max-time 20 "
                                "-H 'Accept: text/event-stream' -H 'Authorization: Bearer " +
                                token + "' https://localhost:" + std::to_string(server->port()) +
                                "/plant/u > '" + output + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::FILE* file = std::fopen(output.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    std::fclose(file);
    EXPECT_TRUE(text.starts_with("event: snapshot\nid: 1\n")) << text;
    EXPECT_TRUE(text.ends_with("data: \"token expired\"\n\n")) << text;
#endif
}

// Python's requests reads a stream line by line as it comes (stream=True, chunk_size=None): the
// script writes a value once it has the snapshot, and sees it as a change before the stream ends
// with its token.
TEST_F(LiveValuesTest, PythonRequestsReadsAStream) {
#ifdef _WIN32
    GTEST_SKIP() << "the client is Linux's python3";
#else
    const std::string token =
        server->token({{"exp", picojson::value(static_cast<double>(std::time(nullptr) + 2))}});
    const std::filesystem::path script = server->directory() / "stream.py";
    std::FILE* file = std::fopen(script.string().c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::string text =
        "import sys, requests, urllib3\n"
        "urllib3.disable_warnings()\n"
        "headers = {'Authorization': 'Bearer ' + sys.argv[2], 'Accept': 'text/event-stream'}\n"
        "with requests.get(sys.argv[1], headers=headers, stream=True, verify=False,\n"
        "                  timeout=20) as answer:\n"
        "    for line in answer.iter_lines(chunk_size=None, decode_unicode=True):\n"
        "        print(line)\n"
        "        if line == 'event: snapshot':\n"
        "            requests.post(sys.argv[1], json={'value': 8.5}, headers=headers,\n"
        "                          verify=False)\n";
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    const std::string command = "/usr/bin/python3 '" + script.string() +
                                "' https://localhost:" + std::to_string(server->port()) +
                                "/plant/u '" + token + "'";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            output.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0) << output;
    }
    EXPECT_TRUE(output.starts_with("event: snapshot\nid: 1\n")) << output;
    EXPECT_LT(output.find("event: change\n"), output.find("event: end\n")) << output;
    EXPECT_NE(output.find("\"value\":8.5"), std::string::npos) << output;
    EXPECT_NE(output.find("data: \"token expired\"\n"), std::string::npos) << output;
#endif
}

// Clean-up with streams open ends each with its end event and returns: the runner exits. Each
// stream has its access log line once it has ended.
TEST(LiveValuesCleanup, EndsOpenStreamsAndReturns) {
    Harness::Model model = kModel;
    model.serverMembers += R"(, "accessLog": {})";
    Harness own(model);
    std::vector<std::unique_ptr<TlsClient>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<TlsClient>(own.port()));
        clients.back()->send(get("/plant/t", own.token(), true));
        EXPECT_TRUE(clients.back()->readUntil("\n\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
    }
    EXPECT_EQ(own.stop(), 0);
    for (const auto& client : clients) {
        const std::string rest = client->readAll();
        EXPECT_TRUE(rest.ends_with("event: end\nid: 2\ndata: \"server stopping\"\n\n\r\n0\r\n\r\n"))
            << rest;
    }
    const std::string log = own.process().standardOutput();
    std::size_t lines = 0;
    for (std::size_t at = 0;
         (at = log.find(R"("path":"/plant/t","status":200,)", at)) != std::string::npos; ++at)
        lines += log.find(R"("events":2)", at) < log.find('\n', at);
    EXPECT_EQ(lines, 20u) << log;
}

// Beyond maxStreams a new stream is told to come back; one that ends makes room.
TEST(LiveValuesLimit, RefusesAStreamBeyondMaxStreams) {
    Harness::Model model = kModel;
    model.serverMembers = R"("liveValues": {"samplingInterval": 50, "maxStreams": 1})";
    Harness own(model);
    auto first = std::make_unique<TlsClient>(own.port());
    first->send(get("/plant/t", own.token(), true));
    EXPECT_TRUE(first->readUntil("\n\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
    const std::string refused = own.exchange(get("/plant/u", own.token(), true));
    EXPECT_EQ(Harness::statusLine(refused), "HTTP/1.1 503 Service Unavailable\r\n") << refused;
    EXPECT_NE(refused.find("\r\nRetry-After: 5\r\n"), std::string::npos) << refused;
    // A plain GET is no stream.
    EXPECT_EQ(Harness::statusLine(own.exchange(get("/plant/u", own.token(), false))),
              "HTTP/1.1 200 OK\r\n");
    // The Server sees the first client's hang-up on its own; a new stream is let in once it has.
    first.reset();
    bool admitted = false;
    for (int attempt = 0; attempt < 1000 && !admitted; ++attempt) {
        TlsClient next(own.port());
        next.send(get("/plant/u", own.token(), true));
        admitted = next.readUntil("\r\n") == "HTTP/1.1 200 OK\r\n";
    }
    EXPECT_TRUE(admitted);
}

} // namespace
} // namespace korvane::test
