// writeResponse: the exact bytes of every kind of response, as a client receives them
// from the HTTPS server.

#include "ServerFixtures.hpp"
#include "http/Dispatch.hpp"

#include "libhttp/HttpsKit.hpp"
#include "support/TcpConnection.hpp"
#include "support/TestCertificate.hpp"
#include "support/TlsClient.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane::plugins::webService::test {
namespace {

// One response and the exact bytes it must become on the wire; the name only labels a failure.
struct Case {
    std::string name;
    HttpResponse response;
    std::string bytes;
};

// 30 bytes long, the Content-Length that the "read" case spells out, so a change here has to be
// repeated there.
const std::string kJson = R"({"value":1.5,"quality":"good"})";
const std::string kChallenge = "WWW-Authenticate: Bearer realm=\"r\"";
// The lines are joined by CRLF but the last has none: the expected bytes of "challenge" show
// writeResponse ending it.
const std::string kTwoHeaders = kChallenge + "\r\nX-Second: 2";
const std::string kPlainText = "text/plain;charset=utf-8";

// A case is requested by its position, so inserting one shifts the paths of those after it, which
// the test's loop follows by itself. The strings used here must stay defined above the table,
// because objects at namespace scope in one source file are initialised in order of definition.
const std::vector<Case> kCases = {
    {"read",
     {.status = "200 OK",
      .body = kJson,
      .contentType = kJsonContentType,
      .extraHeaders = kCacheControl},
     "HTTP/1.1 200 OK\r\nCache-Control: private, no-cache, max-age=0\r\nContent-Length: 30\r\n"
     "Content-Type: application/json\r\n\r\n" +
         kJson},
    {"head",
     {.status = "200 OK",
      .contentType = kJsonContentType,
      .extraHeaders = kCacheControl,
      .omitContentLength = true,
      .omitBody = true},
     "HTTP/1.1 200 OK\r\nCache-Control: private, no-cache, max-age=0\r\n"
     "Content-Type: application/json\r\n\r\n"},
    {"write",
     {.status = "204 No Content", .omitContentLength = true},
     "HTTP/1.1 204 No Content\r\n\r\n"},
    {"error",
     {.status = "404 Not Found", .body = "unknown endpoint", .contentType = kPlainText},
     "HTTP/1.1 404 Not Found\r\nContent-Length: 16\r\nContent-Type: text/plain;charset=utf-8\r\n"
     "\r\nunknown endpoint"},
    // The length of the error text, but not the text.
    {"head-error",
     {.status = "404 Not Found",
      .body = "unknown endpoint",
      .contentType = kPlainText,
      .omitBody = true},
     "HTTP/1.1 404 Not Found\r\nContent-Length: 16\r\nContent-Type: text/plain;charset=utf-8\r\n"
     "\r\n"},
    // Extra header lines come right after the status line, before the length.
    {"challenge",
     {.status = "401 Unauthorized",
      .body = "authentication required",
      .contentType = kPlainText,
      .extraHeaders = kTwoHeaders},
     "HTTP/1.1 401 Unauthorized\r\n" + kChallenge +
         "\r\nX-Second: 2\r\nContent-Length: 23\r\nContent-Type: text/plain;charset=utf-8\r\n\r\n"
         "authentication required"},
    {"empty-error",
     {.status = "500 Internal Server Error"},
     "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"},
};

// Answers the request for /N with case N.
class Answers final : public korvane::libhttp::Handler {
public:
    // Accepts every request without looking at it, so the answer comes from requestCallback alone.
    korvane::libhttp::Next checkCallback(korvane::libhttp::Request&) override {
        return korvane::libhttp::Next::readBody;
    }
    korvane::libhttp::Next requestCallback(korvane::libhttp::Request& request) override {
        // Drops the leading slash and reads the rest as a number: "/4" gives 4, the "head-error"
        // case. A path without a number makes stoul throw, and a number past the table makes at()
        // throw.
        const std::size_t index = std::stoul(std::string(request.path()->substr(1)));
        writeResponse(request, kCases.at(index).response);
        return korvane::libhttp::Next::answered;
    }
    void logCallback(std::string_view message) override { Server::logCallback(message); }
};

// Sends one request per case through a real TLS connection and compares the whole answer, so an
// added, missing or reordered header fails as surely as a wrong body.
TEST(WriteResponseTest, ResponsesLeaveByteForByte) {
    korvane::test::TestCertificate certificate;
    // The port is picked before the server starts, because the client below needs to know it.
    korvane::libhttp::Options options{
        .address = "127.0.0.1",
        .port = static_cast<std::uint16_t>(korvane::test::freeLoopbackPort()),
        .certificateFile = certificate.path().string()};
    // Connections kept, so that the kit adds no "Connection: close" to the answers, but briefly:
    // an answer without a length ends when its connection does.
    options.limits.keepAliveTimeout = std::chrono::milliseconds(200);
    // Declared before the server and so destroyed after it: the server calls into this object
    // while it runs.
    Answers answers;
    const auto server = korvane::libhttp::HttpsServer::start(answers, options);
    // Ends the test here, since without a server each exchange below would fail for the same
    // reason.
    ASSERT_NE(server, nullptr);
    for (std::size_t i = 0; i < kCases.size(); ++i) {
        // Adds the case's name to a failure message, which would otherwise show only the differing
        // bytes.
        SCOPED_TRACE(kCases[i].name);
        EXPECT_EQ(korvane::test::TlsClient::exchange(options.port,
                                                     "GET /" + std::to_string(i) +
                                                         " HTTP/1.1\r\nHost: localhost\r\n\r\n"),
                  kCases[i].bytes);
    }
}

} // namespace
} // namespace korvane::plugins::webService::test
