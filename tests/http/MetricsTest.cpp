// What the Server counts of the requests it answers, and its metrics and health pages: requests
// by method class and status code, refusals by reason, the page in Prometheus' text format, and
// both pages' place in the order of checks (health before credentials, metrics after them).

#include "ServerFixture.hpp"

#include "auth/AbstractAuthenticationProvider.hpp"
#include "auth/AuthenticationError.hpp"
#include "http/MetricsPage.hpp"
#include "support/TemporaryFolder.hpp"
#include "verification/KeySourceHealth.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace korvane::plugins::webService::test {
namespace {

// Passes "good", refuses "expired", "unsigned" (with the check's words as its detail) and every
// other token as a token check would; its keys are the test's.
class KeyedProvider : public AbstractAuthenticationProvider {
public:
    // Keeps only a reference, so the KeySourceHealth has to outlive the provider. A test can
    // change the key state later and the next request sees it.
    explicit KeyedProvider(const KeySourceHealth& keys) : keys_(keys) {}
    void loadConfig(const korvane::utils::json::decoder::Object&) override {}
    void prepare() override { buildChallengeHeader({}); }
    std::string_view scheme() const override { return "Bearer"; }
    // Hands the Server the key state behind the health page's answer and the page's key figures.
    const KeySourceHealth* keySource() const override { return &keys_; }
    Principal authenticate(std::string_view credentials) const override {
        using Reason = AuthenticationError::Reason;
        // A default Principal is enough here, since these tests look at whether a request passed
        // and not at who sent it.
        if (credentials == "good")
            return {};
        // "forged", like any token not named here, ends as a signature refusal. A request without
        // a token is counted as `no_token`, a reason this method never gives, so that refusal is
        // made without it.
        const Reason reason = credentials == "expired"    ? Reason::expired
                              : credentials == "unsigned" ? Reason::algorithm
                                                          : Reason::signature;
        AuthenticationError error(AuthenticationError::Kind::unauthorized, reason, "refused",
                                  challenge("invalid_token", {}));
        // Only this refusal carries a detail, so the access log test can check both a line that
        // has one and a line that has none.
        if (reason == Reason::algorithm)
            error.detail = "wrong algorithm";
        throw error;
    }

private:
    const KeySourceHealth& keys_;
};

class MetricsTest : public testing::Test {
protected:
    // Both pages are switched on by setting their paths, and prepare() runs before the first
    // request, as the provider builds its challenge header there.
    MetricsTest() {
        fixture.add("/plant/t", {.value = 1.5});
        fixture.configuration.metricsPath = "/.metrics";
        fixture.configuration.healthPath = "/.health";
        fixture.configuration.authenticationProvider = std::make_unique<KeyedProvider>(keys);
        fixture.configuration.authenticationProvider->prepare();
        // The figures need not agree with each other: 7 accepted and 5 closed stand beside 10 open
        // connections. The page is expected to repeat each one, not to derive one from another.
        kit.accepted = 7;
        kit.closed = 5;
        // A different count in each state, so that a state shown under another's label shows.
        kit.open_handshaking = 1;
        kit.open_reading = 4;
        kit.open_waiting = 3;
        kit.open_idle = 2;
        kit.dropped[static_cast<std::size_t>(korvane::libhttp::DropCause::slowClient)] = 3;
        kit.held_bytes = 4096;
        kit.unmarked_bytes = 2048;
        // The kit's bounds, which the page shows as they are.
        for (std::size_t bucket = 0; bucket < korvane::libhttp::kDurationBounds; ++bucket)
            kit.duration_bounds[bucket] = static_cast<double>(bucket + 1) / 1000;
    }

    // Sends the request with the token (none when empty) and returns the answer's bytes.
    std::string send(const std::string& method, const std::string& path,
                     const std::string& token = "good", const std::string& body = {}) {
        // Splits "/plant/.batch-read?_=t" into its path and the query "_=t", as the kit gives them
        // separately. Without a "?" the position is npos: substr() then yields the whole path, and
        // the query is absent, not empty.
        const std::size_t query = path.find('?');
        std::vector<std::pair<std::string, std::string>> headers;
        // An empty token leaves the header out altogether; "Bearer " with nothing behind it would
        // be a different case from a request without credentials.
        if (!token.empty())
            headers.emplace_back("Authorization", "Bearer " + token);
        RecordedRequest request(method, path.substr(0, query),
                                query == std::string::npos ? std::nullopt
                                                           : std::optional(path.substr(query + 1)),
                                body, std::nullopt, headers);
        // Without this pointer the page has no kit to ask and leaves the kit's figures out, which
        // the duration test uses by building its own request.
        request.kitStats = &kit;
        // Refused requests count as answered too, so this holds for each status the tests expect.
        EXPECT_EQ(handleRequest(fixture.configuration, request.http()),
                  korvane::libhttp::Next::answered);
        return request.written;
    }
    // The metrics page's body.
    std::string page() {
        const std::string answer = send("GET", "/.metrics");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
        EXPECT_NE(answer.find("Content-Type: " + std::string(kMetricsContentType)),
                  std::string::npos);
        // The headers end at the first empty line; the 4 skips its "\r\n\r\n", so the body starts
        // with the page's first line.
        return answer.substr(answer.find("\r\n\r\n") + 4);
    }

    // The name holds a space, quotes and a backslash to put the escaping of label values to the
    // test. Declared before `fixture`, it is destroyed after it, so the provider's reference stays
    // valid to the end.
    KeySourceHealth keys{"/etc/keys \"new\"\\set"};
    ServerFixture fixture;
    korvane::libhttp::Stats kit;
};

// The sample lines of a page by name and labels ("requests_total{code=...}"), after checking
// every line against the text format's rules: a HELP and a TYPE line before a family's samples,
// each family once, names and labels of the allowed characters, label values quoted with only
// \\, \" and \n escaped, a number for every value, and histogram buckets that only grow up to
// "+Inf", which equals the count.
std::map<std::string, std::string> parsePage(const std::string& page) {
    static const std::regex kComment(R"(# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*))");
    // The value is group 7: the name is 1, the braces with their labels 2, the first label and its
    // last character 3 and 4, the further labels 5 and 6. Adding a group in front of the value
    // shifts the index used below.
    static const std::regex kSample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")*\})? ([-+0-9.eE]+|\+Inf|NaN))");
    static const std::set<std::string> kTypes{"counter", "gauge", "histogram"};
    std::map<std::string, std::string> samples;
    std::set<std::string> families;
    // The family and type most recently announced; the samples that follow are judged against them
    // until the next HELP or TYPE line.
    std::string family;
    std::string type;
    // Below any count, so that a histogram's first bucket passes the comparison even when it is 0.
    double lastBucket = -1;
    std::istringstream lines(page);
    // Checked apart from the loop because getline() returns a last line without a line break just
    // like the others.
    EXPECT_TRUE(page.ends_with('\n'));
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, kComment)) {
            // A HELP line opens a family. Inserting its name fails if it was seen before, which
            // catches a family split over two places of the page.
            if (match[1] == "HELP") {
                EXPECT_TRUE(families.insert(match[2]).second) << "family twice: " << line;
                family = match[2];
            } else {
                EXPECT_EQ(match[2], family) << "TYPE without its HELP: " << line;
                EXPECT_TRUE(kTypes.contains(match[3])) << line;
                type = match[3];
                lastBucket = -1;
            }
            continue;
        }
        // A failed check does not leave the loop: the line then yields an empty name and is
        // reported once more as outside its family.
        EXPECT_TRUE(std::regex_match(line, match, kSample)) << "not a sample: " << line;
        const std::string name = match[1];
        EXPECT_TRUE(name == family ||
                    (type == "histogram" && (name == family + "_bucket" ||
                                             name == family + "_sum" || name == family + "_count")))
            << "outside its family: " << line;
        const std::string value = match[7];
        if (name.ends_with("_bucket")) {
            // Buckets are cumulative, so each must hold at least as many as the one before: 40,
            // 41, 42 passes and 40, 39 does not.
            EXPECT_GE(std::stod(value), lastBucket) << line;
            lastBucket = std::stod(value);
        }
        // By now `lastBucket` is that of the last bucket line, "+Inf", provided the buckets come
        // before the count. The type is looked at so that a counter whose name merely ends in
        // "_count" is not compared.
        if (name.ends_with("_count") && type == "histogram") {
            EXPECT_EQ(std::stod(value), lastBucket) << "+Inf bucket and count differ";
        }
        // The key is everything before the last space. Searching from the end matters because a
        // label value may contain spaces itself, as the key source's name does in these tests.
        EXPECT_TRUE(samples.emplace(line.substr(0, line.rfind(' ')), value).second)
            << "sample twice: " << line;
    }
    return samples;
}

// Stands before the Server's own metrics; those of the process, such as process_cpu_seconds_total,
// are looked up without it.
const std::string kPrefix = "korvane_webservice_";

TEST_F(MetricsTest, RequestsAreCountedByMethodClassAndCodeAndRefusalsByReason) {
    send("GET", "/plant/t");
    send("HEAD", "/plant/t");
    send("POST", "/plant/t", "good", R"({"value": 2})");
    send("GET", "/plant/.batch-read?_=t");
    send("GET", "/plant/missing");
    send("DELETE", "/plant/t");
    send("GET", "/plant/t", "");
    send("GET", "/plant/t", "expired");
    send("GET", "/plant/t", "expired");
    send("POST", "/plant/t", "forged", R"({"value": 3})");
    send("GET", "/plant/t", "unsigned");

    // The page is fetched last so that it covers all the requests above. Its own request is not
    // among the reads shown: the expected 2 are the GET and the HEAD of "/plant/t".
    const auto samples = parsePage(page());
    const auto requests = [&](const std::string& method, const std::string& code) {
        const auto found = samples.find(kPrefix + "requests_total{method=\"" + method +
                                        "\",code=\"" + code + "\"}");
        // A combination that was never answered has no line, and at() would throw there; "absent"
        // lets a test expect just that. The lambda for refusals uses at(), since each reason is
        // expected on the page even at 0.
        return found == samples.end() ? std::string("absent") : found->second;
    };
    EXPECT_EQ(requests("read", "200"), "2");
    EXPECT_EQ(requests("read", "404"), "1");
    // One request without a token, two with "expired" and one with "unsigned". The forged one was
    // a POST and is counted as a write.
    EXPECT_EQ(requests("read", "401"), "4");
    EXPECT_EQ(requests("write", "204"), "1");
    EXPECT_EQ(requests("write", "401"), "1");
    // The batch read is a GET, yet it is counted in its own class and not among the reads.
    EXPECT_EQ(requests("batch", "200"), "1");
    EXPECT_EQ(requests("other", "501"), "1");
    EXPECT_EQ(requests("write", "200"), "absent") << "codes never answered are left out";

    const auto refusals = [&](const std::string& reason) {
        return samples.at(kPrefix + "refusals_total{reason=\"" + reason + "\"}");
    };
    EXPECT_EQ(refusals("no_token"), "1");
    EXPECT_EQ(refusals("expired"), "2");
    EXPECT_EQ(refusals("signature"), "1");
    EXPECT_EQ(refusals("algorithm"), "1");
    EXPECT_EQ(refusals("issuer"), "0") << "every reason is shown, so that rates start at zero";
}

// The kit measures the requests; the page shows its histogram as the kit reports it, bounds and
// all, and leaves it out with the kit's other figures when there is no kit to ask.
TEST_F(MetricsTest, PageShowsTheKitsRequestDurations) {
    for (std::size_t bucket = 0; bucket < korvane::libhttp::kDurationBounds; ++bucket)
        kit.duration_buckets[bucket] = 40 + bucket;
    // The "+Inf" line is expected to equal this count. The bucket loop sets no value for it, only
    // those of the finite bounds.
    kit.duration_count = 60;
    kit.duration_sum = 1.25;

    const auto samples = parsePage(page());
    const auto bucket = [&](const std::string& bound) {
        return samples.at(kPrefix + "request_duration_seconds_bucket{le=\"" + bound + "\"}");
    };
    EXPECT_EQ(bucket("0.001"), "40");
    // The fixture sets bound i to (i + 1) / 1000, so "0.003" belongs to index 2 and shows 40 + 2,
    // and "0.013" to index 12 and shows 40 + 12.
    EXPECT_EQ(bucket("0.003"), "42");
    EXPECT_EQ(bucket("0.013"), "52");
    EXPECT_EQ(bucket("+Inf"), "60");
    EXPECT_EQ(samples.at(kPrefix + "request_duration_seconds_sum"), "1.25");
    EXPECT_EQ(samples.at(kPrefix + "request_duration_seconds_count"), "60");

    // Built by hand because send() always attaches the kit's figures.
    RecordedRequest request("GET", "/.metrics", std::nullopt, {}, std::nullopt,
                            {{"Authorization", "Bearer good"}});
    EXPECT_EQ(handleRequest(fixture.configuration, request.http()),
              korvane::libhttp::Next::answered);
    EXPECT_EQ(request.written.find("request_duration_seconds"), std::string::npos);
    EXPECT_EQ(request.written.find("connections_open"), std::string::npos);
    // What the Server counts itself must still be there, or an empty page would pass the two
    // checks above.
    EXPECT_NE(request.written.find("requests_total"), std::string::npos);
}

TEST_F(MetricsTest, PageShowsTheKitTheKeysAndTheProcess) {
    // The load time is passed in so that the timestamp on the page can be compared exactly. The
    // failure recorded next must not undo the load: the page still shows 2 keys, beside one
    // failure.
    keys.loaded(2, KeySourceHealth::Clock::time_point(std::chrono::seconds(1700000000)));
    keys.failed(KeySourceHealth::failureOf("HTTP status"));
    keys.counted(true);
    // One lookup of each kind: true counts as a token cache hit, false as a miss.
    keys.counted(false);
    const auto samples = parsePage(page());
    EXPECT_EQ(samples.at(kPrefix + "connections_accepted_total"), "7");
    EXPECT_EQ(samples.at(kPrefix + "connections_closed_total"), "5");
    for (const auto& [state, count] : {std::pair{"handshaking", "1"}, std::pair{"reading", "4"},
                                       std::pair{"waiting", "3"}, std::pair{"idle", "2"}})
        EXPECT_EQ(samples.at(kPrefix + "connections_open{state=\"" + state + "\"}"), count)
            << state;
    EXPECT_EQ(samples.at(kPrefix + "connections_dropped_total{cause=\"slow_client\"}"), "3");
    EXPECT_EQ(samples.at(kPrefix + "held_bytes"), "4096");
    EXPECT_EQ(samples.at(kPrefix + "unmarked_held_bytes"), "2048");
    EXPECT_EQ(samples.at(kPrefix + "token_cache_hits_total"), "1");
    EXPECT_EQ(samples.at(kPrefix + "token_cache_misses_total"), "1");
    // The source's name, chosen by configuration, has its quote and backslash escaped.
    const std::string source = R"(source="/etc/keys \"new\"\\set")";
    EXPECT_EQ(samples.at(kPrefix + "keys{" + source + "}"), "2");
    EXPECT_EQ(samples.at(kPrefix + "keys_last_load_timestamp_seconds{" + source + "}"),
              "1700000000");
    EXPECT_EQ(
        samples.at(kPrefix + "key_source_failures_total{" + source + ",kind=\"http_status\"}"),
        "1");
    EXPECT_FALSE(samples.contains(kPrefix + "keys_next_refresh_timestamp_seconds{" + source + "}"))
        << "a source that is not fetched has no next refresh";
    // These values differ from run to run, so only their presence is checked; parsePage() has
    // already made sure that they are numbers.
    EXPECT_TRUE(samples.contains("process_resident_memory_bytes"));
    EXPECT_TRUE(samples.contains("process_cpu_seconds_total"));
}

TEST_F(MetricsTest, MetricsAreGuardedAndHealthIsNot) {
    EXPECT_TRUE(send("GET", "/.metrics", "").starts_with("HTTP/1.1 401 Unauthorized\r\n"));
    EXPECT_TRUE(send("GET", "/.metrics", "forged").starts_with("HTTP/1.1 401 Unauthorized\r\n"));
    // The token is valid here, so it is the method that gets refused, and the answer names the
    // methods the page does take.
    const std::string post = send("POST", "/.metrics", "good", "{}");
    EXPECT_TRUE(post.starts_with("HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n"))
        << post;
    const std::string head = send("HEAD", "/.metrics");
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "a HEAD answer has no body";

    // No keys yet: the Server cannot judge tokens, so a load balancer should send elsewhere.
    const std::string waiting = send("GET", "/.health", "");
    EXPECT_TRUE(waiting.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << waiting;
    EXPECT_TRUE(waiting.ends_with("\r\n\r\nno keys\n"));
    // One loaded key turns the answer from 503 to 200 on the next request, with nothing restarted
    // or prepared again.
    keys.loaded(1);
    const std::string ready = send("GET", "/.health", "");
    EXPECT_TRUE(ready.starts_with("HTTP/1.1 200 OK\r\n")) << ready;
    EXPECT_TRUE(ready.ends_with("\r\n\r\nready\n"));
    EXPECT_TRUE(send("GET", "/.health", "forged").starts_with("HTTP/1.1 200 OK\r\n"))
        << "the health page looks at no credentials";

    // Without the settings the paths are nothing special: no endpoint has them.
    fixture.configuration.metricsPath.clear();
    fixture.configuration.healthPath.clear();
    EXPECT_TRUE(send("GET", "/.metrics").starts_with("HTTP/1.1 404 Not Found\r\n"));
    // Without its setting the health path loses its exemption: the missing token is refused before
    // the path is looked up, so the answer is 401 and not the 404 that the request with a good
    // token gets.
    EXPECT_TRUE(send("GET", "/.health", "").starts_with("HTTP/1.1 401 Unauthorized\r\n"));
}

TEST_F(MetricsTest, AccessLogNamesEachAnswerAndTheRefusalReason) {
    const std::filesystem::path folder = korvane::test::makeTemporaryFolder("korvane-metrics-");
    const std::filesystem::path file = folder / "access.log";
    fixture.configuration.accessLog =
        std::make_unique<AccessLog>(AuditLogSettings{file, 1 << 20, 2}, nullptr);
    send("GET", "/plant/t");
    send("GET", "/plant/t", "expired");
    const std::string unsigned_ = send("GET", "/plant/t", "unsigned");
    send("GET", "/.health", "");
    // The line break in front and behind makes this match a whole line with the value 0, not the
    // start of a longer number. The request is logged as well and makes the fifth line.
    EXPECT_NE(
        send("GET", "/.metrics").find("\nkorvane_webservice_access_log_dropped_lines_total 0\n"),
        std::string::npos);
    // Destroying the log closes it before the file is read; the lines compared below must all have
    // been written by then.
    fixture.configuration.accessLog.reset();
    const std::vector<std::string> lines = korvane::test::linesOf(file);
    // Removed before the checks, because ASSERT_EQ leaves the test on failure and the folder would
    // stay behind. The lines are already in memory.
    std::filesystem::remove_all(folder);
    ASSERT_EQ(lines.size(), 5u);
    const auto holds = [](const std::string& line, const std::string& part) {
        return line.find(part) != std::string::npos;
    };
    // The client is the address a fake connection has by default. The expected text stops before
    // the byte count, so it does not depend on the answer's size.
    EXPECT_TRUE(holds(lines[0], R"("client":"192.0.2.7:50312","method":"GET","path":"/plant/t",)"
                                R"("status":200,"bytes":)"))
        << lines[0];
    EXPECT_FALSE(holds(lines[0], "refusal"));
    EXPECT_TRUE(holds(lines[1], R"("status":401,)")) << lines[1];
    EXPECT_TRUE(holds(lines[1], R"("refusal":"expired")")) << lines[1];
    EXPECT_FALSE(holds(lines[1], "detail")) << "the reason says it all";
    EXPECT_TRUE(holds(lines[2], R"("refusal":"algorithm","detail":"wrong algorithm")")) << lines[2];
    EXPECT_EQ(unsigned_.find("wrong algorithm"), std::string::npos)
        << "the client is told no more than before";
    // No keys were loaded in this test, hence the 503. Health requests are logged like the others
    // although they skip the credentials check.
    EXPECT_TRUE(holds(lines[3], R"("path":"/.health","status":503,)")) << lines[3];
}

} // namespace
} // namespace korvane::plugins::webService::test
