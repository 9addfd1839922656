#include "verification/RemoteKeySet.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VerificationFixtures.hpp"
#include "support/IdentityProvider.hpp"
#include "support/TcpConnection.hpp"
#include "support/TestCertificate.hpp"

namespace korvane::plugins::webService::test {
namespace {

using namespace std::chrono_literals;
using korvane::test::IdentityProvider;
using korvane::test::TestCertificate;

// A table that records the JSON text it was built from; "broken" cannot be built.
KeyTable buildFrom(const std::string& text) {
    // The quotes belong to the text: the body is a valid JSON string, so it passes the JSON check
    // and fails here, which is logged as kind "(keys)" and not "(JSON)".
    if (text == "\"broken\"") {
        throw std::runtime_error("cannot build from that");
    }
    KeyTable table;
    table.inUse = "built from " + text;
    return table;
}

// Fetches soon again: after max-age without lower bound, retries after 50 ms.
constexpr RefreshTiming kQuick{.refresh = 1h,
                               .shortestRefresh = 0ms,
                               .longestRefresh = 24h,
                               .firstRetry = 50ms,
                               .retryWithoutKeys = 30s,
                               .unknownKeyGap = 30s};

class RemoteKeySetTest : public testing::Test {
protected:
    RemoteKeySet::Source source(const std::string& path, const TestCertificate& trusted) const {
        return {.address = parseHttpsAddress(provider.url(path)),
                .fetch = {.tls = makeTlsContext(trusted.path()),
                          .proxy = std::nullopt,
                          .limits = {.connect = 5s, .answer = 500ms}}};
    }
    std::unique_ptr<RemoteKeySet> started(RemoteKeySet::Source from, Log& log,
                                          RefreshTiming timing = kQuick) {
        auto keys = std::make_unique<RemoteKeySet>(std::move(from), buildFrom, timing);
        keys->start(log.sink());
        return keys;
    }
    // Started on a provider that answers "/keys" after `delay`; the first fetch is under way.
    std::unique_ptr<RemoteKeySet> startedInASlowFetch(std::chrono::milliseconds delay, Log& log) {
        provider.answer("/keys", {.body = "1", .delay = delay});
        RemoteKeySet::Source from = source("/keys", certificate);
        from.fetch.limits.answer = 1h;
        auto keys = started(from, log);
        EXPECT_TRUE(asked("/keys", 1));
        return keys;
    }
    // Waits until the provider has answered the path that many times.
    bool asked(const std::string& path, int times) const {
        for (int i = 0; i < 300 && provider.requests(path) < times; ++i) {
            std::this_thread::sleep_for(100ms);
        }
        return provider.requests(path) >= times;
    }

    // Must stay above the provider, which is constructed from it; members are initialized in the
    // order of declaration.
    TestCertificate certificate;
    IdentityProvider provider{certificate};
};

TEST_F(RemoteKeySetTest, RefreshesWhenMaxAgeRunsOutAndLogsEachChange) {
    provider.answer("/keys", {.headers = {{"Cache-Control", "public, max-age=1"}}, .body = "1"});
    Log log;
    const auto keys = started(source("/keys", certificate), log);
    const std::string named = "key set \"" + provider.url("/keys") + "\"";
    EXPECT_EQ(log.waitFor(1), std::vector<std::string>{named + " fetched, built from 1"});
    // The same set fetched again changes nothing and says nothing.
    EXPECT_TRUE(asked("/keys", 2));
    provider.answer("/keys", {.headers = {{"Cache-Control", "max-age=1"}}, .body = "2"});
    EXPECT_EQ(log.waitFor(2), (std::vector<std::string>{named + " fetched, built from 1",
                                                        named + " fetched, built from 2"}));
    EXPECT_EQ(keys->current()->inUse, "built from 2");
}

TEST_F(RemoteKeySetTest, FailedRefreshKeepsTheKeysRetriesAndLogsOncePerKind) {
    provider.answer("/keys", {.headers = {{"Cache-Control", "max-age=1"}}, .body = "1"});
    Log log;
    const auto keys = started(source("/keys", certificate), log);
    ASSERT_EQ(log.waitFor(1).size(), 1U);
    provider.answer("/keys", {.status = 500});
    const std::string named = "key set \"" + provider.url("/keys") + "\"";
    EXPECT_EQ(log.waitFor(2).back(),
              named + " not fetched (HTTP status): HTTP status 500; the keys in use stay");
    // Retries after 50 ms, 100 ms, 200 ms ... up to the refresh interval.
    const int before = provider.requests("/keys");
    // Three more requests take about 350 ms of retry waits. They repeat the same HTTP 500, so they
    // must not add a log line; the line count at the end checks that.
    EXPECT_TRUE(asked("/keys", before + 3));
    EXPECT_EQ(keys->current()->inUse, "built from 1");
    // A failure of another kind gets its own line, although the fetch before it failed too.
    provider.answer("/keys", {.body = "\"broken\""});
    EXPECT_EQ(log.waitFor(3).back(),
              named + " not fetched (keys): cannot build from that; the keys in use stay");
    provider.answer("/keys", {.body = "2"});
    const std::vector<std::string> lines = log.waitFor(4);
    EXPECT_EQ(lines.back(), named + " fetched, built from 2");
    // One line each for the first keys, HTTP 500, the unusable keys and the new keys. The last
    // answer has no max-age, so no refresh follows for an hour.
    EXPECT_EQ(lines.size(), 4U);
}

// Each failure, with no keys yet: the log line names the address, the kind and the cause.
TEST_F(RemoteKeySetTest, EveryKindOfFailureIsLoggedWithItsCause) {
    const TestCertificate otherCa;
    const std::string oversize(1024 * 1024 + 1, ' ');
    provider.answer("/500", {.status = 500});
    provider.answer("/garbage", {.body = "<html>keys</html>"});
    provider.answer("/oversize", {.body = "[" + oversize + "]"});
    provider.answer("/slow", {.body = "1", .delay = 30s});
    provider.answer("/loop", {.status = 302, .headers = {{"Location", "/loop"}}});
    provider.answer("/plain", {.status = 301, .headers = {{"Location", "http://127.0.0.1/keys"}}});
    provider.answer("/keys", {.body = "1"});
    provider.answer("/discovery", {.body = R"({"issuer":"someone else","jwks_uri":")" +
                                           provider.url("/keys") + "\"}"});
    provider.answer("/no-uri", {.body = R"({"issuer":"me"})"});
    // Answers framed here, each sent whole with the start of its body, and beyond a bound.
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    provider.answer("/announced", {.raw = head + "Content-Length: 100000000\r\n\r\n[" +
                                          std::string(64 * 1024, ' ')});
    provider.answer("/chunks",
                    {.raw = chunked + "80000\r\n[" + std::string(0x7ffff, ' ') + "\r\n80000\r\n" +
                            std::string(0x80000, ' ') + "\r\n1\r\n]\r\n0\r\n\r\n"});
    provider.answer("/chunk-line", {.raw = chunked + "1;" + std::string(4096, 'x')});
    provider.answer("/trailer",
                    {.raw = chunked + "1\r\n[\r\n0\r\nX-Pad: " + std::string(16 * 1024, 'x')});
    provider.answer("/trailers", {.raw = chunked + "1\r\n[\r\n0\r\n" + [] {
                        std::string fields;
                        for (int i = 0; i < 200; ++i) {
                            fields += "X-Pad: " + std::string(100, 'x') + "\r\n";
                        }
                        return fields;
                    }() + "\r\n"});
    const int closed = korvane::test::freeLoopbackPort();
    struct Case {
        std::string path;
        std::string failure; // after "not fetched "
        const TestCertificate* trusted = nullptr;
        bool discovery = false;
        // Only the slow answer is to run out of time; the others, a megabyte and more among
        // them, have time enough on a slow or emulated machine.
        std::chrono::milliseconds answer = 30s;
    };
    const std::vector<Case> cases{
        {"/500", "(HTTP status): HTTP status 500"},
        {"/garbage", "(JSON): not JSON: syntax error at line 1 near: <html>keys</html>"},
        {"/oversize", "(size): the answer is larger than 1048576 bytes"},
        {"/announced", "(size): the answer is larger than 1048576 bytes"},
        {"/chunks", "(size): the answer is larger than 1048576 bytes"},
        {"/chunk-line", "(HTTP): a chunk-size line longer than 4096 bytes"},
        {"/trailer", "(HTTP): a trailer section larger than 16384 bytes"},
        {"/trailers", "(HTTP): a trailer section larger than 16384 bytes"},
        {"/slow", "(timeout): the answer took longer than 0.5 s", nullptr, false, 500ms},
        {"/loop", "(redirect): more than 3 redirects"},
        {"/plain", "(redirect): redirect to \"http://127.0.0.1/keys\": not an https:// address"},
        {"/keys", "(TLS): TLS handshake with 127.0.0.1: certificate not accepted: ", &otherCa},
        {"/discovery",
         "(issuer): the discovery document names the issuer \"someone else\", not the "
         "configured \"me\"",
         nullptr, true},
        {"/no-uri", "(discovery): the discovery document has no \"jwks_uri\" text", nullptr, true},
    };
    for (const Case& c : cases) {
        RemoteKeySet::Source from = source(c.path, c.trusted ? *c.trusted : certificate);
        from.discovery = c.discovery;
        from.issuer = "me";
        from.fetch.limits.answer = c.answer;
        Log log;
        const auto keys = started(from, log);
        const std::string line = log.waitFor(1).at(0);
        const std::string start =
            "key set \"" + provider.url(c.path) + "\" not fetched " + c.failure;
        EXPECT_EQ(line.substr(0, start.size()), start) << line;
        EXPECT_TRUE(line.ends_with("; no keys yet, tokens are refused")) << line;
        EXPECT_EQ(keys->current(), nullptr);
    }
    Log log;
    RemoteKeySet::Source from = source("/keys", certificate);
    from.address = parseHttpsAddress("https://127.0.0.1:" + std::to_string(closed) + "/keys");
    const auto keys = started(from, log);
    EXPECT_EQ(log.waitFor(1).at(0).substr(0, 80),
              ("key set \"" + from.address.text +
               "\" not fetched (TCP): connecting to 127.0.0.1 port " + std::to_string(closed) +
               ": ")
                  .substr(0, 80));
}

// The first build finds no memory, and the log fails on the line that says so: the fetching
// goes on, and the next fetch brings the keys.
TEST_F(RemoteKeySetTest, AShortageOfMemoryOrAFailingLogDoesNotEndTheFetching) {
    provider.answer("/keys", {.body = "1"});
    auto shortOfMemory = std::make_shared<std::atomic<bool>>(true);
    RemoteKeySet keys(
        source("/keys", certificate),
        [shortOfMemory](const std::string& text) {
            if (shortOfMemory->exchange(false)) {
                throw std::bad_alloc();
            }
            return buildFrom(text);
        },
        kQuick);
    Log log;
    keys.start([sink = log.sink()](const std::string& line) {
        if (line.find("not fetched") != std::string::npos) {
            throw std::runtime_error("the log cannot be written");
        }
        sink(line);
    });
    EXPECT_EQ(log.waitFor(1).at(0),
              "key set \"" + provider.url("/keys") + "\" fetched, built from 1");
    EXPECT_EQ(keys.health().failures(KeySourceHealth::Failure::other), 1U);
}

TEST_F(RemoteKeySetTest, UnknownKeysAskForOneFetchPerGap) {
    provider.answer("/keys", {.body = "1"});
    Log log;
    const auto keys = started(source("/keys", certificate), log);
    ASSERT_EQ(log.waitFor(1).size(), 1U);
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&keys] {
            for (int i = 0; i < 250; ++i) {
                keys->requestFetch();
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_TRUE(asked("/keys", 2));
    // A fetch too many would come at once; give it the time to show.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(provider.requests("/keys"), 2);
}

// The provider is down at start and long after: with keys in use the retries would back off
// towards the hour, without keys they stay frequent, and the set comes soon after it is back.
TEST_F(RemoteKeySetTest, WithoutKeysRetriesStayFrequentWhateverTheRefreshInterval) {
    provider.answer("/keys", {.status = 503});
    Log log;
    RefreshTiming timing = kQuick;
    timing.retryWithoutKeys = 200ms;
    const auto keys = started(source("/keys", certificate), log, timing);
    // Doubling from 50 ms, the twelfth attempt would come after 100 s; here after about 2 s.
    ASSERT_TRUE(asked("/keys", 12));
    provider.answer("/keys", {.body = "1"});
    const std::string named = "key set \"" + provider.url("/keys") + "\"";
    EXPECT_EQ(log.waitFor(2), (std::vector<std::string>{
                                  named + " not fetched (HTTP status): HTTP status 503; no keys "
                                          "yet, tokens are refused",
                                  named + " fetched, built from 1"}));
}

// A request for a fetch that comes while one runs is served by a fetch right after it, not
// after the refresh interval.
TEST_F(RemoteKeySetTest, RequestDuringAFetchIsServedAfterIt) {
    Log log;
    const auto keys = startedInASlowFetch(300ms, log);
    keys->requestFetch();
    EXPECT_TRUE(asked("/keys", 2));
}

// A resolver that answers only once the test lets it, with the provider's address, and counts
// the lookups asked of it.
struct HeldResolver {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::shared_ptr<std::atomic<int>> lookups = std::make_shared<std::atomic<int>>(0);

    NameLookup lookup(int port) const {
        return [released = released, lookups = lookups, port](const std::string&,
                                                              const std::string&) {
            ++*lookups;
            released.wait();
            return std::vector<boost::asio::ip::tcp::endpoint>{
                {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}};
        };
    }
};

// Waits until the key set has failed that many times by timeout.
bool timedOut(const RemoteKeySet& keys, std::uint64_t times) {
    for (int i = 0; i < 300 && keys.health().failures(KeySourceHealth::Failure::timeout) < times;
         ++i) {
        std::this_thread::sleep_for(100ms);
    }
    return keys.health().failures(KeySourceHealth::Failure::timeout) >= times;
}

// A lookup that never answers: each fetch fails at its deadline, the retries wait for the same
// lookup instead of starting one each, and stop does not wait for it.
TEST_F(RemoteKeySetTest, LookupThatNeverAnswersHoldsOneThreadAndStopDoesNotWait) {
    HeldResolver resolver;
    RemoteKeySet::Source from = source("/keys", certificate);
    from.fetch.limits.lookup = 100ms;
    from.fetch.lookup = resolver.lookup(provider.port());
    Log log;
    auto keys = started(from, log);
    EXPECT_EQ(log.waitFor(1).at(0), "key set \"" + provider.url("/keys") +
                                        "\" not fetched (timeout): looking up 127.0.0.1 took "
                                        "longer than 0.1 s; no keys yet, tokens are refused");
    ASSERT_TRUE(timedOut(*keys, 4));
    EXPECT_EQ(*resolver.lookups, 1);
    // With a stop that waited for the lookup, the test would hang here.
    keys->stop();
    keys.reset();
    resolver.release.set_value();
}

// A lookup that ends after its fetch gave up serves the next fetch of the same name.
TEST_F(RemoteKeySetTest, ALookupThatEndsLateServesTheNextFetch) {
    provider.answer("/keys", {.body = "1"});
    HeldResolver resolver;
    RemoteKeySet::Source from = source("/keys", certificate);
    from.fetch.limits.lookup = 100ms;
    from.fetch.lookup = resolver.lookup(provider.port());
    Log log;
    const auto keys = started(from, log);
    ASSERT_TRUE(timedOut(*keys, 1));
    resolver.release.set_value();
    EXPECT_EQ(log.waitFor(2).back(),
              "key set \"" + provider.url("/keys") + "\" fetched, built from 1");
    EXPECT_EQ(*resolver.lookups, 1);
}

TEST_F(RemoteKeySetTest, StopEndsAFetchInTheMiddleOfASlowAnswer) {
    Log log;
    const auto keys = startedInASlowFetch(1h, log);
    keys->stop();
    EXPECT_EQ(keys->current(), nullptr);
}

TEST(MaxAge, CacheControlValues) {
    // The directive name is matched in any case and its value may be quoted. A value that is not
    // wholly digits gives nullopt rather than a part of it: "1h" is not 1 s.
    const std::vector<std::pair<std::string, std::optional<std::chrono::seconds>>> cases{
        {"max-age=3600", 3600s},       {"public, MAX-AGE=\"600\", must-revalidate", 600s},
        {"no-cache", std::nullopt},    {"max-age=", std::nullopt},
        {"max-age=-5", std::nullopt},  {"max-age=1h", std::nullopt},
        {"s-maxage=60", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [header, seconds] : cases) {
        EXPECT_EQ(maxAgeOf(header), seconds) << header;
    }
}

} // namespace
} // namespace korvane::plugins::webService::test
