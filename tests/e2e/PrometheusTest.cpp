// A real Prometheus (Debian's prometheus package) scrapes the Server's metrics page over TLS,
// trusting the Server's certificate from a CA file and sending a bearer token from a file, as
// an operator would set it up. While it scrapes, requests of known kinds are sent; Prometheus'
// own HTTP API must then report the target up and each count as sent. The page is also checked
// by promtool, from the same package, and so are the alert rules the docs offer. Linux only:
// under Wine the test is skipped.

#include "Harness.hpp"

#include "support/ServiceProcess.hpp"
#include "support/TcpConnection.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace korvane::test {
namespace {

#ifdef _WIN32
TEST(PrometheusTest, RunsOnLinuxOnly) {
    GTEST_SKIP() << "Prometheus is Linux's";
}
#else

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPromtool = "/usr/bin/promtool";

struct CommandResult {
    int status = -1;
    std::string output; // standard output and error
};

// Runs a shell command line and collects what it prints.
CommandResult run(const std::string& command) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return {};
    CommandResult result;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.output.append(buffer, n);
    result.status = pclose(pipe);
    return result;
}

// Prometheus' checker with the arguments (a shell command line's rest).
CommandResult promtool(const std::string& arguments) {
    return run(std::string(kPromtool) + " " + arguments);
}

// Prometheus run with a configuration file, its output going to a file; stopped and waited for
// by the destructor.
class Prometheus {
public:
    Prometheus(const std::filesystem::path& folder, int port) : port_(port) {
        started_ = process_.start(kPrometheus,
                                  {"--config.file=" + (folder / "prometheus.yml").string(),
                                   "--storage.tsdb.path=" + (folder / "tsdb").string(),
                                   "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                                  folder / "prometheus.log");
    }
    Prometheus(const Prometheus&) = delete;
    Prometheus& operator=(const Prometheus&) = delete;

    bool started() const { return started_; }

    // The value of the query's one sample from Prometheus' HTTP API, or nothing while there is
    // none.
    std::optional<double> value(const std::string& query) const {
        const std::string command = "curl -s -G --max-time 5 --data-urlencode 'query=" + query +
                                    "' http://127.0.0.1:" + std::to_string(port_) + "/api/v1/query";
        const std::string answer = run(command).output;
        // {"status":"success","data":{"resultType":"vector","result":[{"metric":{...},
        //  "value":[1700000000.123,"5"]}]}}: the text after the time is the value.
        const std::size_t at = answer.find("\"value\":[");
        if (at == std::string::npos)
            return std::nullopt;
        const std::size_t open = answer.find(",\"", at);
        const std::size_t close = answer.find('"', open + 2);
        if (open == std::string::npos || close == std::string::npos)
            return std::nullopt;
        return std::stod(answer.substr(open + 2, close - open - 2));
    }

    // Waits until the query's value is `expected`, giving Prometheus a generous time to scrape;
    // the last value seen.
    std::optional<double> await(const std::string& query, double expected) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        std::optional<double> seen;
        while (std::chrono::steady_clock::now() < deadline) {
            seen = value(query);
            if (seen == expected)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return seen;
    }

private:
    int port_;
    ServiceProcess process_;
    bool started_ = false;
};

std::string bodyOf(const std::string& reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

class PrometheusTest : public testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kPrometheus))
            GTEST_SKIP() << kPrometheus << " is not installed (scripts/setup installs it)";
    }

    Harness server{
        {.elements = R"("t": {"type": "double", "value": 1.5})",
         .endpoints = R"("/plant/t": "t")",
         .serverMembers = R"("metricsPath": "/.metrics", "listenAddress": "127.0.0.1")"}};
};

TEST_F(PrometheusTest, ScrapesTheServerOverTlsWithABearerToken) {
    const std::filesystem::path folder = server.directory();
    std::ofstream(folder / "ca.pem") << server.certificate().certificatePem();
    std::ofstream(folder / "token") << server.token();
    std::ofstream(folder / "prometheus.yml") << "global:\n"
                                                "  scrape_interval: 1s\n"
                                                "scrape_configs:\n"
                                                "  - job_name: korvane\n"
                                                "    scheme: https\n"
                                                "    metrics_path: /.metrics\n"
                                                "    tls_config:\n"
                                                "      ca_file: "
                                             << (folder / "ca.pem").string()
                                             << "\n"
                                                "      server_name: localhost\n"
                                                "    authorization:\n"
                                                "      credentials_file: "
                                             << (folder / "token").string()
                                             << "\n"
                                                "    static_configs:\n"
                                                "      - targets: ['127.0.0.1:"
                                             << server.port() << "']\n";
    const Prometheus prometheus(folder, freeLoopbackPort());
    ASSERT_TRUE(prometheus.started());
    ASSERT_EQ(prometheus.await("up", 1), 1) << "the target never came up";

    // Requests of known kinds while Prometheus scrapes, none of them a GET of one endpoint
    // (which each scrape is, as a read).
    constexpr int kBatches = 4, kWrites = 3, kWithoutToken = 2, kExpired = 5;
    const std::string expired = server.token({{"exp", picojson::value(std::int64_t{1})}});
    for (int i = 0; i < kBatches; ++i)
        ASSERT_EQ(
            Harness::statusLine(server.exchange(server.request("GET", "/plant/.batch-read?_=t"))),
            "HTTP/1.1 200 OK\r\n");
    for (int i = 0; i < kWrites; ++i)
        ASSERT_EQ(Harness::statusLine(
                      server.exchange(server.request("POST", "/plant/t", R"({"value": 2})"))),
                  "HTTP/1.1 204 No Content\r\n");
    for (int i = 0; i < kWithoutToken; ++i)
        server.exchange("POST /plant/t HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
    for (int i = 0; i < kExpired; ++i)
        server.exchange("GET /plant/t HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                        expired + "\r\n\r\n");

    const std::string requests = "korvane_webservice_requests_total";
    const std::string refusals = "korvane_webservice_refusals_total";
    EXPECT_EQ(prometheus.await(requests + R"({method="batch",code="200"})", kBatches), kBatches);
    EXPECT_EQ(prometheus.await(requests + R"({method="write",code="204"})", kWrites), kWrites);
    EXPECT_EQ(prometheus.await(requests + R"({method="write",code="401"})", kWithoutToken),
              kWithoutToken);
    EXPECT_EQ(prometheus.await(refusals + R"({reason="no_token"})", kWithoutToken), kWithoutToken);
    EXPECT_EQ(prometheus.await(refusals + R"({reason="expired"})", kExpired), kExpired);
    EXPECT_EQ(prometheus.await(refusals + R"({reason="signature"})", 0), 0);
    // The kit measures every request it answers, here all of them the service's answers (the
    // scrapes too): its histogram counts as many as the service did.
    const std::string durations = "korvane_webservice_request_duration_seconds";
    EXPECT_EQ(prometheus.await("sum(" + requests + ") - sum(" + durations + "_count)", 0), 0);
    EXPECT_EQ(prometheus.await(durations + "_sum > bool 0", 1), 1);
    EXPECT_EQ(prometheus.await("korvane_webservice_keys", 1), 1);
    EXPECT_EQ(prometheus.await("up", 1), 1);

    // The page as Prometheus' own checker reads it: format and naming conventions.
    std::ofstream(folder / "page.txt")
        << bodyOf(server.exchange(server.request("GET", "/.metrics")));
    const auto [status, findings] =
        promtool("check metrics < '" + (folder / "page.txt").string() + "'");
    EXPECT_EQ(status, 0) << findings;
    EXPECT_EQ(findings, "");
}

// The alert rules that docs/metrics.md offers to start from are rules Prometheus takes.
TEST(PrometheusDocs, AlertRulesAreValid) {
    if (!std::filesystem::exists(kPromtool))
        GTEST_SKIP() << kPromtool << " is not installed (scripts/setup installs it)";
    std::ifstream page(std::filesystem::path(KORVANE_SOURCE_DIR) / "docs" / "metrics.md");
    std::stringstream text;
    text << page.rdbuf();
    const std::string markdown = text.str();
    const std::size_t start = markdown.find("```yaml\ngroups:");
    ASSERT_NE(start, std::string::npos) << "no block of alert rules";
    const std::size_t body = markdown.find('\n', start) + 1;
    const std::string rules = markdown.substr(body, markdown.find("```", body) - body);
    const std::filesystem::path folder = makeTemporaryFolder("korvane-rules-");
    std::ofstream(folder / "rules.yml") << rules;
    const auto [status, findings] =
        promtool("check rules '" + (folder / "rules.yml").string() + "'");
    EXPECT_EQ(status, 0) << findings;
    std::filesystem::remove_all(folder);
}

#endif

} // namespace
} // namespace korvane::test
