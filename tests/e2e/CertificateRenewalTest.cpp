// The Server's certificate renewed while the runner serves, over real TLS: new handshakes present
// the renewed certificate while connections kept open go on with theirs and no request fails,
// and a broken replacement is counted and logged while the last good certificate serves on.

#include "Harness.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/TestCertificate.hpp"
#include "support/TlsClient.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {
namespace {

using namespace std::chrono_literals;

// Connections kept open across the renewal, as many plant clients keep theirs.
constexpr std::size_t kKept = 100;

const std::string kOk = "HTTP/1.1 200 OK\r\n";

// The value of a sample of the metrics page ("absent" without it).
std::string metricOf(const Harness& server, const std::string& sample) {
    const std::string page = server.exchange(server.request("GET", "/.metrics"));
    const std::string prefix = "\nkorvane_webservice_" + sample + " ";
    const auto at = page.find(prefix);
    if (at == std::string::npos)
        return "absent";
    const auto start = at + prefix.size();
    return page.substr(start, page.find('\n', start) - start);
}

// The certificate a new connection's handshake presents.
std::string presentedBy(const Harness& server) {
    return TlsClient(server.port()).serverCertificatePem();
}

// Whether `done` comes true within a generous time, `meanwhile` done between the tries.
bool within(const std::function<bool()>& done, const std::function<void()>& meanwhile) {
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
        meanwhile();
        if (done())
            return true;
    }
    return false;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        ++count;
    return count;
}

TEST(CertificateRenewal, NewHandshakesPresentTheRenewedCertificateWhileKeptConnectionsGoOn) {
    const TestCertificate renewed;
    // The audit trail lies beside the renewed certificate, in a folder the test removes.
    const std::filesystem::path trail = renewed.path().parent_path() / "audit.log";
    Harness server({.elements = R"("t": {"type": "double", "value": 1.5})",
                    .endpoints = R"("/plant/t": "t")",
                    .serverMembers = R"("metricsPath": "/.metrics", "auditLog": {"file": )" +
                                     picojson::value(utf8Text(trail)).serialize() + "}"});
    const TestCertificate& original = server.certificate();
    const std::string request = server.request("GET", "/plant/t");
    std::vector<std::unique_ptr<TlsClient>> kept;
    std::vector<std::string> failures;
    const auto ask = [&](TlsClient& client) {
        const std::string reply = client.send(request) ? client.readResponse() : std::string();
        if (Harness::statusLine(reply) != kOk)
            failures.push_back(reply);
    };
    for (std::size_t i = 0; i < kKept; ++i) {
        kept.push_back(std::make_unique<TlsClient>(server.port(), 60s));
        ask(*kept.back());
    }
    // Requests go on over the kept connections, one after another, while the Server renews.
    std::size_t turn = 0;
    const auto goOn = [&] { ask(*kept[turn++ % kKept]); };

    replaceFile(
        original.writeFile("renewed.tmp", renewed.certificatePem() + renewed.privateKeyPem()),
        original.path());
    EXPECT_TRUE(within([&] { return presentedBy(server) == renewed.certificatePem(); }, goOn));
    for (const auto& client : kept) {
        ask(*client);
        EXPECT_EQ(client->serverCertificatePem(), original.certificatePem());
    }
    EXPECT_EQ(
        metricOf(server, R"(certificate_reloads_total{file="serverCertificate",result="loaded"})"),
        "1");

    // A replacement whose key is not the certificate's: counted, and the renewed one serves on.
    const TestCertificate stranger;
    replaceFile(
        original.writeFile("broken.tmp", stranger.certificatePem() + renewed.privateKeyPem()),
        original.path());
    EXPECT_TRUE(within(
        [&] {
            return metricOf(
                       server,
                       R"(certificate_reloads_total{file="serverCertificate",result="failed"})") ==
                   "1";
        },
        goOn));
    EXPECT_EQ(presentedBy(server), renewed.certificatePem());
    for (const auto& client : kept)
        ask(*client);
    EXPECT_TRUE(failures.empty()) << failures.size() << " requests failed, the first:\n"
                                  << failures.front();

    server.stop();
    const std::string output = server.process().standardOutput();
    const std::string file = "certificate file \"" + utf8Text(original.path()) + "\"";
    EXPECT_EQ(occurrences(output, file + " reloaded\n"), 1u) << output;
    EXPECT_EQ(occurrences(output, file + " not reloaded, the certificate in use stays: its private "
                                         "key does not match the certificate"),
              1u)
        << output;
    // Both are in the audit trail.
    std::ifstream stream(trail, std::ios::binary);
    const std::string records{std::istreambuf_iterator<char>(stream),
                              std::istreambuf_iterator<char>()};
    EXPECT_EQ(occurrences(records, R"("event":"certificates")"), 2u) << records;
    EXPECT_NE(records.find("not reloaded, the certificate in use stays: its private key does not"),
              std::string::npos)
        << records;
}

} // namespace
} // namespace korvane::test
