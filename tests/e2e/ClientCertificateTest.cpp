// Client certificates against the runner over real TLS: which clients the handshake lets in with
// "required" true and false, what the kit counts and logs for those it refuses, and tokens bound
// to a client certificate accepted only over a connection that shows it.

#include "Harness.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/TestCertificate.hpp"
#include "support/TlsClient.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace korvane::test {
namespace {

// The authorities and client certificates of a test: "line1" and "line2" from the trusted
// authority, one of it that has expired, and one from an authority the Server does not trust.
struct Clients {
    TestCertificate folder{"korvane-client-certs-"};
    TestAuthority trusted{folder, "plant-ca"};
    TestAuthority stranger{folder, "other-ca"};
    TestAuthority::Client line1 = trusted.issue("line1");
    TestAuthority::Client line2 = trusted.issue("line2");
    TestAuthority::Client expired = trusted.issue("old-line", TestAuthority::Validity::expired);
    TestAuthority::Client foreign = stranger.issue("intruder");
};

Harness::Model modelFor(const Clients& clients, bool required, std::string authentication = {}) {
    return {.elements = R"("t": {"type": "double", "value": 1.5})",
            .endpoints = R"("/plant/t": "t")",
            .serverMembers = R"("metricsPath": "/.metrics", "accessLog": {},
                                "clientCertificates": {"trustedCertificates": )" +
                             picojson::value(clients.trusted.path().string()).serialize() +
                             R"(, "required": )" + (required ? "true" : "false") + "}",
            .authentication = std::move(authentication)};
}

TlsClient::Identity identityOf(const TestAuthority::Client& client) {
    return {client.certificateFile, client.keyFile};
}

std::string getWith(const std::string& token) {
    return "GET /plant/t HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
           "\r\nConnection: close\r\n\r\n";
}

// The reply to the request over a connection that shows the certificate (none: nullopt); empty
// when the Server refused the connection. With TLS 1.3 the client's handshake ends before the
// server has judged its certificate, so a refusal shows as a connection closed without a reply.
std::string exchangeAs(const Harness& server, const std::optional<TestAuthority::Client>& client,
                       const std::string& request) {
    try {
        std::optional<TlsClient> connection;
        if (client)
            connection.emplace(server.port(), identityOf(*client));
        else
            connection.emplace(server.port());
        if (!connection->send(request))
            return {};
        return connection->readAll();
    } catch (const std::runtime_error&) {
        return {};
    }
}

// A figure of the metrics page, read over a connection that shows a certificate the Server trusts.
std::string metricOf(const Harness& server, const TestAuthority::Client& client,
                     const std::string& name) {
    const std::string page = exchangeAs(server, client,
                                        "GET /.metrics HTTP/1.1\r\nHost: localhost\r\n"
                                        "Authorization: Bearer " +
                                            server.token() + "\r\nConnection: close\r\n\r\n");
    const std::string prefix = "\nkorvane_webservice_" + name + " ";
    const auto at = page.find(prefix);
    if (at == std::string::npos)
        return "absent";
    const auto start = at + prefix.size();
    return page.substr(start, page.find('\n', start) - start);
}

// Under arm64 Wine this program ends in a page fault before its first request: once the test's
// certificates are made, the thread's TEB register (x18) is found zero at the next thread-local
// access (a read of address 0x58). Nothing in the program writes x18 (its disassembly holds no
// such instruction), and the same tests pass on Windows on x86-64 and on Linux. Skipped there,
// and named, until the system call that returns without it is found.
class ClientCertificates : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(_WIN32) && defined(__aarch64__)
        GTEST_SKIP() << "ends in a page fault under arm64 Wine, see the comment above";
#endif
    }
};

TEST_F(ClientCertificates, TheHandshakeLetsInOnlyValidCertificatesAndNoneWhenNotRequired) {
    Clients clients;
    for (const bool required : {true, false}) {
        SCOPED_TRACE(required ? "required" : "optional");
        Harness server(modelFor(clients, required));
        const std::string request = getWith(server.token());
        struct Case {
            const char* name;
            std::optional<TestAuthority::Client> client;
            bool admitted;
        };
        const Case cases[] = {{"valid", clients.line1, true},
                              {"other authority", clients.foreign, false},
                              {"expired", clients.expired, false},
                              {"none", std::nullopt, !required}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string reply = exchangeAs(server, c.client, request);
            EXPECT_EQ(Harness::statusLine(reply), c.admitted ? "HTTP/1.1 200 OK\r\n" : "");
        }
        EXPECT_EQ(
            metricOf(server, clients.line1, "connections_dropped_total{cause=\"certificate\"}"),
            required ? "3" : "2");
        server.stop();
        const std::string output = server.process().standardOutput();
        EXPECT_NE(output.find("the client's certificate does not verify"), std::string::npos);
        EXPECT_EQ(output.find("no certificate, and one is required") != std::string::npos,
                  required);
        // The admitted client's certificate is named in its access log line.
        EXPECT_NE(output.find(R"("clientCertificate":{"subject":"CN=line1","x5t#S256":")" +
                              clients.line1.thumbprint + "\"}"),
                  std::string::npos)
            << output;
    }
}

TEST_F(ClientCertificates, ABoundTokenPassesOnlyOverItsOwnCertificatesConnection) {
    Clients clients;
    Harness server(modelFor(clients, false));
    picojson::object confirmation;
    confirmation["x5t#S256"] = picojson::value(clients.line1.thumbprint);
    const std::string bound = getWith(server.token({{"cnf", picojson::value(confirmation)}}));
    struct Case {
        const char* name;
        std::optional<TestAuthority::Client> client;
        const char* status;
        const char* description;
    };
    const Case cases[] = {
        {"own certificate", clients.line1, "HTTP/1.1 200 OK\r\n", nullptr},
        {"another client's", clients.line2, "HTTP/1.1 401 Unauthorized\r\n",
         "token bound to another client certificate"},
        {"no certificate", std::nullopt, "HTTP/1.1 401 Unauthorized\r\n",
         "token bound to a client certificate the connection did not present"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Twice on one connection: the second request finds the token's signature remembered,
        // and is judged against the connection's certificate all the same.
        std::optional<TlsClient> connection;
        if (c.client)
            connection.emplace(server.port(), identityOf(*c.client));
        else
            connection.emplace(server.port());
        const std::string kept = bound.substr(0, bound.find("Connection: close\r\n")) + "\r\n";
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(connection->send(kept));
            const std::string reply = connection->readResponse();
            EXPECT_EQ(Harness::statusLine(reply), c.status);
            if (c.description != nullptr) {
                EXPECT_NE(reply.find(std::string(R"(error_code="invalid_token" error_message=")") +
                                     c.description + "\""),
                          std::string::npos)
                    << reply;
            }
        }
    }
    EXPECT_EQ(metricOf(server, clients.line1, "refusals_total{reason=\"certificate_binding\"}"),
              "4");
    server.stop();
    EXPECT_NE(server.process().standardOutput().find(R"("refusal":"certificate_binding")"),
              std::string::npos);
}

// With "requireBoundTokens" an unbound token is refused; a bound one writes, and the write's
// audit records name the client certificate.
TEST_F(ClientCertificates, RequireBoundTokensRefusesAnUnboundToken) {
    Clients clients;
    const std::filesystem::path trail = clients.trusted.path().parent_path() / "audit.log";
    Harness::Model model = modelFor(clients, true, R"("requireBoundTokens": true)");
    model.serverMembers +=
        R"(, "auditLog": {"file": )" + picojson::value(trail.string()).serialize() + "}";
    Harness server(model);
    picojson::object confirmation;
    confirmation["x5t#S256"] = picojson::value(clients.line1.thumbprint);
    const std::string bound = server.token({{"cnf", picojson::value(confirmation)}});
    const std::string write =
        "POST /plant/t HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + bound +
        "\r\nContent-Length: 14\r\nConnection: close\r\n\r\n{\"value\": 2.5}";
    EXPECT_EQ(Harness::statusLine(exchangeAs(server, clients.line1, write)),
              "HTTP/1.1 204 No Content\r\n");
    const std::string unbound = exchangeAs(server, clients.line1, getWith(server.token()));
    EXPECT_EQ(Harness::statusLine(unbound), "HTTP/1.1 401 Unauthorized\r\n");
    EXPECT_NE(unbound.find("token not bound to a client certificate"), std::string::npos);
    server.stop();
    std::ifstream stream(trail, std::ios::binary);
    const std::string records{std::istreambuf_iterator<char>(stream),
                              std::istreambuf_iterator<char>()};
    EXPECT_NE(records.find(R"("clientCertificate":{"subject":"CN=line1","x5t#S256":")" +
                           clients.line1.thumbprint + "\"}"),
              std::string::npos)
        << records;
}

// The trusted authorities' file replaced while the Server runs: new handshakes are verified
// against the authorities it holds now.
TEST_F(ClientCertificates, ReplacedTrustedCertificatesDecideNewHandshakes) {
    Clients clients;
    Harness server(modelFor(clients, true));
    const std::string request = getWith(server.token());
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    EXPECT_EQ(Harness::statusLine(exchangeAs(server, clients.foreign, request)), "");
    replaceFile(clients.folder.writeFile("trusted.tmp", clients.stranger.certificatePem()),
                clients.trusted.path());
    bool admitted = false;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !admitted && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        admitted = Harness::statusLine(exchangeAs(server, clients.foreign, request)) == ok;
    }
    EXPECT_TRUE(admitted);
    EXPECT_EQ(Harness::statusLine(exchangeAs(server, clients.line1, request)), "");
    EXPECT_EQ(metricOf(server, clients.foreign,
                       R"(certificate_reloads_total{file="trustedCertificates",result="loaded"})"),
              "1");
}

#ifndef _WIN32
// The output of a shell command line.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    pclose(pipe);
    return output;
}

// curl (--cert/--key) and Python's requests (cert=) as the clients of a bound token: the status
// each gets with the token's own certificate, another client's, and none.
TEST_F(ClientCertificates, CurlAndRequestsShowTheirCertificates) {
    Clients clients;
    Harness server(modelFor(clients, false));
    picojson::object confirmation;
    confirmation["x5t#S256"] = picojson::value(clients.line1.thumbprint);
    const std::string token = server.token({{"cnf", picojson::value(confirmation)}});
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/plant/t";
    const auto curl = [&](const std::optional<TestAuthority::Client>& client) {
        std::string command = "curl -s -k --max-time 10 -o /dev/null -w '%{http_code}' -H "
                              "'Authorization: Bearer " +
                              token + "' ";
        if (client)
            command += "--cert '" + client->certificateFile.string() + "' --key '" +
                       client->keyFile.string() + "' ";
        return run(command + url);
    };
    const auto requests = [&](const std::optional<TestAuthority::Client>& client) {
        const std::string cert = client ? "('" + client->certificateFile.string() + "', '" +
                                              client->keyFile.string() + "')"
                                        : "None";
        return run("/usr/bin/python3 -c \"import requests, urllib3; urllib3.disable_warnings(); "
                   "print(requests.get('" +
                   url + "', headers={'Authorization': 'Bearer " + token + "'}, cert=" + cert +
                   ", verify=False, timeout=10).status_code, end='')\"");
    };
    EXPECT_EQ(curl(clients.line1), "200");
    EXPECT_EQ(curl(clients.line2), "401");
    EXPECT_EQ(curl(std::nullopt), "401");
    EXPECT_EQ(requests(clients.line1), "200");
    EXPECT_EQ(requests(clients.line2), "401");
    EXPECT_EQ(requests(std::nullopt), "401");
}
#endif

} // namespace
} // namespace korvane::test
