// The audit trail forwarded to a real rsyslog (Debian's rsyslog with its gtls driver) over TLS:
// every record of a run arrives in order and whole, also those written while the collector was
// stopped, once it is back; no write waits for it meanwhile. Linux only, and not under the
// ARM64 emulation: elsewhere the test is skipped.

#include "Harness.hpp"

#include "support/Responses.hpp"
#include "support/ServiceProcess.hpp"
#include "support/TcpConnection.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {
namespace {

#if defined(_WIN32) || defined(__aarch64__)
TEST(AuditForwardTest, RunsOnLinuxX86Only) {
    GTEST_SKIP() << "rsyslog runs on the Linux x86-64 build only";
}
#else

namespace fs = std::filesystem;

constexpr const char* kRsyslogd = "/usr/sbin/rsyslogd";
constexpr const char* kGtlsDriver = "/usr/lib/x86_64-linux-gnu/rsyslog/lmnsd_gtls.so";

// rsyslogd in the foreground with a configuration of the test's own: a TLS listener on the
// loopback port whose messages go to "received.log" as "STRUCTURED-DATA MSG" lines. Stopped by
// stop() or the destructor.
class Rsyslog {
public:
    Rsyslog(const fs::path& folder, int port, const TestCertificate& certificate)
        : folder_(folder) {
        fs::create_directories(folder / "work");
        std::ofstream(folder / "cert.pem") << certificate.certificatePem();
        std::ofstream(folder / "key.pem") << certificate.privateKeyPem();
        const std::string dir = folder.string();
        std::ofstream(folder / "rsyslog.conf")
            << "global(workDirectory=\"" << dir << "/work\" maxMessageSize=\"64k\"\n"
            << "       defaultNetstreamDriverCAFile=\"" << dir << "/cert.pem\"\n"
            << "       defaultNetstreamDriverCertFile=\"" << dir << "/cert.pem\"\n"
            << "       defaultNetstreamDriverKeyFile=\"" << dir << "/key.pem\")\n"
            << "module(load=\"imtcp\" streamDriver.name=\"gtls\" streamDriver.mode=\"1\"\n"
            << "       streamDriver.authMode=\"anon\")\n"
            << "template(name=\"line\" type=\"string\" string=\"%structured-data% %msg%\\n\")\n"
            << "ruleset(name=\"trail\") {\n"
            << "  action(type=\"omfile\" file=\"" << dir << "/received.log\" template=\"line\")\n"
            << "}\n"
            << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << port
            << "\" ruleset=\"trail\")\n";
    }
    Rsyslog(const Rsyslog&) = delete;
    Rsyslog& operator=(const Rsyslog&) = delete;

    bool start() {
        return process_.start(kRsyslogd,
                              {"-n", "-f", (folder_ / "rsyslog.conf").string(), "-i",
                               (folder_ / "rsyslogd.pid").string()},
                              folder_ / "rsyslogd.out");
    }

    // Stops rsyslogd and waits until it has ended, its connections closed.
    void stop() { process_.stop(); }

    std::string output() const {
        std::ifstream in(folder_ / "rsyslogd.out");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::vector<std::string> received() const {
        return fs::exists(folder_ / "received.log") ? linesOf(folder_ / "received.log")
                                                    : std::vector<std::string>();
    }

private:
    fs::path folder_;
    ServiceProcess process_;
};

// A folder of the test's own, removed with everything in it.
struct Folder {
    Folder() : path(makeTemporaryFolder("korvane-forward-")) {}
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// The "seq" a trail line begins with.
std::string seqOf(const std::string& line) {
    const std::string start = "{\"seq\":";
    return line.substr(start.size(), line.find(',') - start.size());
}

class AuditForwardTest : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kRsyslogd) || !fs::exists(kGtlsDriver))
            GTEST_SKIP() << "rsyslog or rsyslog-gnutls is not installed (scripts/setup installs "
                            "them)";
    }

    // Waits until the collector holds as many lines as the trail file, or a generous time has
    // passed; what it holds then.
    std::vector<std::string> awaitCopy(const Rsyslog& rsyslog, const fs::path& trail) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::vector<std::string> received = rsyslog.received();
        while (received.size() < linesOf(trail).size() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            received = rsyslog.received();
        }
        return received;
    }
};

TEST_F(AuditForwardTest, EveryRecordArrivesInOrderAlsoAfterTheCollectorWasDown) {
    const Folder scratch;
    const fs::path& folder = scratch.path;
    const TestCertificate collectorCertificate("korvane-collector-");
    const int port = freeLoopbackPort();
    Rsyslog rsyslog(folder, port, collectorCertificate);
    ASSERT_TRUE(rsyslog.start());

    const fs::path trail = folder / "audit.log";
    Harness server({.elements = R"("speed": {"type": "double", "value": 1.5})",
                    .endpoints = R"("/plant/line1/speed": "speed")",
                    .serverMembers =
                        R"("auditLog": {"file": )" + picojson::value(trail.string()).serialize() +
                        R"(, "forward": {"address": "127.0.0.1:)" + std::to_string(port) +
                        R"(", "trustedCertificates": )" +
                        picojson::value(collectorCertificate.path().string()).serialize() + "}}"});
    const auto write = [&](int value) {
        return server.exchange(server.request("POST", "/plant/line1/speed",
                                              R"({"value": )" + std::to_string(value) + "}"));
    };

    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(write(i), kNoContent);
    ASSERT_EQ(awaitCopy(rsyslog, trail).size(), linesOf(trail).size());

    // While the collector is down, writes are answered as ever and their records wait.
    rsyslog.stop();
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(write(100 + i), kNoContent);
    ASSERT_TRUE(rsyslog.start());
    ASSERT_EQ(write(200), kNoContent);
    EXPECT_EQ(awaitCopy(rsyslog, trail).size(), linesOf(trail).size());
    ASSERT_EQ(server.stop(), 0);

    const std::vector<std::string> lines = linesOf(trail);
    const std::vector<std::string> received = awaitCopy(rsyslog, trail);
    ASSERT_EQ(received.size(), lines.size())
        << "rsyslogd:\n"
        << rsyslog.output() << "Server:\n"
        << server.process().standardError() << server.process().standardOutput();
    const std::string serverPort = std::to_string(server.port());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(received[i], "[korvane@32473 port=\"" + serverPort + "\" seq=\"" +
                                   seqOf(lines[i]) + "\"] " + lines[i]);
        EXPECT_EQ(lines[i].find("\"event\":\"forward-dropped\""), std::string::npos) << lines[i];
    }
    EXPECT_NE(lines.back().find("\"event\":\"stop\""), std::string::npos);
}

TEST_F(AuditForwardTest, ACollectorWhoseCertificateIsNotTrustedGetsNothing) {
    const Folder scratch;
    const TestCertificate collectorCertificate("korvane-collector-");
    const TestCertificate otherAuthority("korvane-other-");
    const int port = freeLoopbackPort();
    Rsyslog rsyslog(scratch.path, port, collectorCertificate);
    ASSERT_TRUE(rsyslog.start());
    const fs::path trail = scratch.path / "audit.log";
    Harness server(
        {.elements = R"("speed": {"type": "double", "value": 1.5})",
         .endpoints = R"("/plant/line1/speed": "speed")",
         .serverMembers = R"("auditLog": {"file": )" + picojson::value(trail.string()).serialize() +
                          R"(, "forward": {"address": "localhost:)" + std::to_string(port) +
                          R"(", "trustedCertificates": )" +
                          picojson::value(otherAuthority.path().string()).serialize() + "}}"});
    EXPECT_EQ(server.exchange(server.request("POST", "/plant/line1/speed", R"({"value": 2})")),
              kNoContent);
    // The Server's log says why, on its standard output.
    const std::string refused =
        "audit log forwarding to localhost:" + std::to_string(port) +
        ": TLS handshake: certificate not accepted: self-signed certificate";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (server.process().standardOutput().find(refused) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(server.process().standardOutput().find(refused), std::string::npos)
        << server.process().standardOutput();
    ASSERT_EQ(server.stop(), 0);
    EXPECT_TRUE(rsyslog.received().empty());
}

#endif

} // namespace
} // namespace korvane::test
