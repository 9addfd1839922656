// Connections kept between requests, over real TLS against the runner: pipelined requests answered
// in order, a refused request's body never taken for a request, and every request's own token
// judged anew on a connection that stays open.

#include "Harness.hpp"
#include "IssuerKey.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/TlsClient.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {
namespace {

using namespace std::chrono_literals;

const Harness::Model kElement{.elements = R"("t": {"type": "double", "value": 1.5})",
                              .endpoints = R"("/plant/t": "t")"};

std::string bodyOf(const std::string& reply) {
    return reply.substr(reply.find("\r\n\r\n") + 4);
}

std::string getWith(const std::string& token) {
    return "GET /plant/t HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
           "\r\n\r\n";
}

TEST(KeptConnections, PipelinedRequestsAreAnsweredInOrder) {
    Harness server(kElement);
    TlsClient client(server.port());
    client.send(server.request("GET", "/plant/t") + server.request("GET", "/plant/unknown") +
                server.request("POST", "/plant/t", R"({"value": 2.5})") +
                server.request("GET", "/plant/t"));
    const std::string first = client.readResponse();
    EXPECT_EQ(Harness::statusLine(first), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(bodyOf(first), R"({"value":1.5,"quality":"good"})");
    const std::string second = client.readResponse();
    EXPECT_EQ(Harness::statusLine(second), "HTTP/1.1 404 Not Found\r\n");
    EXPECT_EQ(bodyOf(second), "unknown endpoint");
    EXPECT_EQ(Harness::statusLine(client.readResponse()), "HTTP/1.1 204 No Content\r\n");
    EXPECT_EQ(bodyOf(client.readResponse()), R"({"value":2.5,"quality":"good"})");
}

// A POST refused on its head, whose body is itself a valid request: that request is never
// answered, whether the body was read as the body or never read at all.
TEST(KeptConnections, ARefusedRequestsBodyIsNeverTakenForARequest) {
    Harness server(kElement);
    const std::string inner = server.request("POST", "/plant/t", R"({"value": 9})");
    const std::string refusedHead = "POST /plant/t HTTP/1.1\r\nHost: localhost\r\n"
                                    "Authorization: Bearer not-a-token\r\n";
    const std::string length = "Content-Length: " + std::to_string(inner.size()) + "\r\n";

    // On a connection that has carried a valid token: read as the body and refused; the
    // connection goes on with the next real request.
    TlsClient read(server.port());
    read.send(server.request("GET", "/plant/t"));
    EXPECT_EQ(bodyOf(read.readResponse()), R"({"value":1.5,"quality":"good"})");
    read.send(refusedHead + length + "\r\n" + inner + server.request("GET", "/plant/t"));
    EXPECT_EQ(Harness::statusLine(read.readResponse()), "HTTP/1.1 401 Unauthorized\r\n");
    EXPECT_EQ(bodyOf(read.readResponse()), R"({"value":1.5,"quality":"good"})");

    // On one that has not: refused on its head, before any of the body is held; the connection
    // closes unread.
    TlsClient first(server.port());
    first.send(refusedHead + length + "\r\n" + inner + server.request("GET", "/plant/t"));
    const std::string onItsHead = first.readAll();
    EXPECT_EQ(Harness::statusLine(onItsHead), "HTTP/1.1 401 Unauthorized\r\n");
    EXPECT_NE(onItsHead.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_EQ(onItsHead.find("HTTP/1.1", 1), std::string::npos) << "one answer only";

    // Refused before the body that the client was to hold back: the connection closes unread.
    TlsClient unread(server.port());
    unread.send(refusedHead + "Expect: 100-continue\r\n" + length + "\r\n" + inner);
    const std::string refusal = unread.readAll();
    EXPECT_EQ(Harness::statusLine(refusal), "HTTP/1.1 401 Unauthorized\r\n");
    EXPECT_NE(refusal.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_EQ(refusal.find("HTTP/1.1", 1), std::string::npos) << "one answer only";

    EXPECT_EQ(bodyOf(server.exchange(server.request("GET", "/plant/t"))),
              R"({"value":1.5,"quality":"good"})");
}

TEST(KeptConnections, ATokenThatExpiresOnAKeptConnectionIsRefused) {
    Harness server(kElement);
    const auto now = std::chrono::system_clock::now();
    const std::int64_t expiry =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 2;
    const std::string token = server.token({{"exp", picojson::value(expiry)}});
    TlsClient client(server.port(), 30s);
    client.send(getWith(token));
    EXPECT_EQ(Harness::statusLine(client.readResponse()), "HTTP/1.1 200 OK\r\n");
    // Until the system clock has passed the expiry; the Server reads the same clock.
    while (std::chrono::system_clock::now() <
           std::chrono::system_clock::time_point(std::chrono::seconds(expiry + 1))) {
        std::this_thread::sleep_for(100ms);
    }
    client.send(getWith(token));
    const std::string refusal = client.readResponse();
    EXPECT_EQ(Harness::statusLine(refusal), "HTTP/1.1 401 Unauthorized\r\n");
    EXPECT_NE(refusal.find("error_message=\"token expired\""), std::string::npos) << refusal;
    client.send(getWith(server.token()));
    EXPECT_EQ(Harness::statusLine(client.readResponse()), "HTTP/1.1 200 OK\r\n");
}

TEST(KeptConnections, AKeySetReplacedWhileAConnectionIsKeptAppliesToItsNextRequest) {
    const IssuerKey first("2026-11");
    const IssuerKey second("2026-12");
    Harness::Model model = kElement;
    model.verification = R"("@JWKS": {"jwksFile": "$DIR/keys.json"})";
    model.files = {{"keys.json", keySet({&first})}};
    Harness server(model);
    TlsClient client(server.port(), 30s);
    const auto status = [&](const IssuerKey& key) {
        client.send(getWith(key.token()));
        return Harness::statusLine(client.readResponse());
    };
    EXPECT_EQ(status(first), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(status(second), "HTTP/1.1 401 Unauthorized\r\n");

    std::ofstream(server.directory() / "keys.tmp", std::ios::binary) << keySet({&second});
    test::replaceFile(server.directory() / "keys.tmp", server.directory() / "keys.json");
    // The reload comes within moments; all on the one connection.
    bool replaced = false;
    for (const auto end = std::chrono::steady_clock::now() + 20s;
         !replaced && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
        replaced = status(second) == "HTTP/1.1 200 OK\r\n";
    }
    EXPECT_TRUE(replaced);
    EXPECT_EQ(status(first), "HTTP/1.1 401 Unauthorized\r\n");
}

} // namespace
} // namespace korvane::test
