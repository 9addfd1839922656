// A Server's requests run again and again with one failure injected: the n-th allocation on the
// Server's threads (C++'s and OpenSSL's) fails, for every n until the request completes without
// reaching it. The request goes through all of the plug-in: its token is checked against a key
// set, it is dispatched to a read, a write recorded in the audit trail, a batch read or the
// Server's description. Each run
// must end with the request answered as without a failure, refused 503, or its connection
// closed, and the Server must go on serving.
#include "Harness.hpp"
#include "IssuerKey.hpp"
#include "ServerFixtures.hpp"

#include "server/Server.hpp"
#include "support/AllocationFaults.hpp"
#include "support/TcpConnection.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/TestCertificate.hpp"
#include "support/TlsClient.hpp"

#include <korvane/config/resolver.hpp>
#include <korvane/model/generic_element.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace korvane::plugins::webService::test {
namespace {

using korvane::model::GenericElement;
using korvane::test::TlsClient;

// A path of the test's own folders as a JSON text: they hold no quote or backslash.
std::string quoted(const std::filesystem::path& path) {
    return "\"" + korvane::test::utf8Text(path) + "\"";
}

// What every run shares: the certificate, the signing key and its key set file, the audit
// trail's folder.
struct Setting {
    korvane::test::TestCertificate certificate;
    korvane::test::IssuerKey key{"k1"};
    std::filesystem::path folder = korvane::test::makeTemporaryFolder("korvane-faults-");

    Setting() { std::ofstream(folder / "keys.json") << korvane::test::keySet({&key}); }
    ~Setting() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

// A Server on a free loopback port with two elements, its tokens checked against the key set
// file, every write recorded in the audit trail.
class RunningServer {
public:
    explicit RunningServer(const Setting& setting) {
        const std::string json =
            R"({"portNumber": )" + std::to_string(port_) +
            R"(, "listenAddress": "127.0.0.1", "serverCertificate": )" +
            quoted(setting.certificate.path()) + R"(, "authentication": {"@JWT": {"issuer": ")" +
            std::string(korvane::test::Harness::kIssuer) + R"(", "audience": ")" +
            std::string(korvane::test::Harness::kAudience) +
            R"(", "verification": {"@JWKS": {"jwksFile": )" + quoted(setting.folder / "keys.json") +
            R"(}}}}, "auditLog": {"file": )" + quoted(setting.folder / "audit.log") +
            R"(}, "descriptionPath": "/.openapi", )"
            R"("endpoints": {"/plant/t": "boiler.t", "/plant/s": "boiler.s"}})";
        if (const auto error = loadConfig(*server_, resolver_, json)) {
            throw std::runtime_error("configuration: " + error->message);
        }
        GenericElement::Settings number;
        number.value = 1.5;
        GenericElement::Settings text;
        text.type = korvane::model::ValueType::string;
        text.value = std::string("abc");
        elements_ = {GenericElement::create("boiler.t", number),
                     GenericElement::create("boiler.s", text)};
        resolver_.addShared("boiler.t", elements_[0]);
        resolver_.addShared("boiler.s", elements_[1]);
        resolver_.resolve();
        server_->prepare();
    }
    ~RunningServer() { server_->cleanup(); }

    // The reply to one request on a connection of its own; `arm` is called once its TLS
    // handshake has ended (the kit's own fault test fails the handshake's allocations).
    std::string exchange(
        const std::string& request, const std::function<void()>& arm = [] {}) const {
        std::unique_ptr<TlsClient> client;
        try {
            client = std::make_unique<TlsClient>(port_);
        } catch (const std::runtime_error&) {
            return {};
        }
        arm();
        client->send(request);
        return client->readAll();
    }

private:
    int port_ = korvane::test::freeLoopbackPort();
    korvane::config::Resolver resolver_;
    std::vector<std::shared_ptr<GenericElement>> elements_;
    std::shared_ptr<Server> server_ = std::make_shared<Server>();
};

struct Request {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
};

std::string bytesOf(const Request& request, const std::string& token) {
    std::string bytes = request.method + " " + request.target +
                        " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nAuthorization: "
                        "Bearer " +
                        token + "\r\n";
    if (!request.body.empty()) {
        bytes += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    }
    return bytes + "\r\n" + request.body;
}

// Whether a reply is the one expected, the kit's 503 with its close, or nothing.
bool answeredRefusedOrClosed(const std::string& reply, const std::string& expected) {
    return reply.empty() || reply == expected ||
           (reply.starts_with("HTTP/1.1 503 ") &&
            reply.find("\r\nConnection: close\r\n") != std::string::npos);
}

TEST(PluginFaults, EveryRequestEndsCleanlyWhateverAllocationFails) {
    korvane::test::setExempt(true);
    const Setting setting;
    const std::string token = setting.key.token();
    const std::vector<Request> requests = {
        {"read", "GET", "/plant/t", ""},
        {"audited write", "POST", "/plant/s", R"({"value": "written"})"},
        {"batch read", "POST", "/plant/.batch-read", R"(["t", "s"])"},
        {"description", "GET", "/.openapi", ""},
    };
    for (const Request& request : requests) {
        const std::string bytes = bytesOf(request, token);
        // Each run on a fresh Server, so that each checks the token afresh rather than finding it
        // in the token cache.
        const std::string expected = RunningServer(setting).exchange(bytes);
        ASSERT_TRUE(expected.starts_with("HTTP/1.1 2")) << request.name << ": " << expected;
        const korvane::test::FaultRun run = korvane::test::failEachInTurn(
            korvane::test::allocationFaults(), [&](long n, const std::function<void()>& arm) {
                SCOPED_TRACE(std::string(request.name) + ", failure " + std::to_string(n));
                RunningServer server(setting);
                const std::string reply = server.exchange(bytes, arm);
                korvane::test::allocationFaults() = -1;
                if (!answeredRefusedOrClosed(reply, expected)) {
                    ADD_FAILURE() << reply << "\nafter a failure at:";
                    korvane::test::printFailureSite();
                }
                EXPECT_EQ(server.exchange(bytes), expected) << "the Server serves on";
            });
        EXPECT_GT(run.points, 0) << request.name << ": no failure was reached";
        EXPECT_GT(run.openSsl, 0) << request.name << ": OpenSSL's allocations are among those";
        std::cout << request.name << ": " << run.points << " points failed in turn, " << run.openSsl
                  << " of them OpenSSL's\n";
    }
    korvane::test::setExempt(false);
}

} // namespace
} // namespace korvane::plugins::webService::test
