// writeResponse: the exact bytes of every kind of response, as a client receives them
// from the HTTPS server.

#include "ServerFixtures.hpp"
#include "http/Dispatch.hpp"

#include "libhttp/libhttp.h"
#include "support/TcpConnection.hpp"
#include "support/TestCertificate.hpp"
#include "support/TlsClient.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::plugins::webService::test {
namespace {

struct Case {
    std::string name;
    HttpResponse response;
    std::string bytes;
};

const std::string kJson = R"({"value":1.5,"quality":"good"})";
const std::string kChallenge = "WWW-Authenticate: Bearer realm=\"r\"";
const std::string kTwoHeaders = kChallenge + "\r\nX-Second: 2";
const std::string kPlainText = "text/plain;charset=utf-8";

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
int answer(const httplib_context*, httplib_connection* connection) {
    const std::size_t index = std::stoul(httplib_get_request_info(connection)->local_uri + 1);
    writeResponse(connection, kCases.at(index).response);
    return 1;
}

TEST(WriteResponseTest, ResponsesLeaveByteForByte) {
    korvane::test::TestCertificate certificate;
    const std::string ports =
        "127.0.0.1:" + std::to_string(korvane::test::freeLoopbackPort()) + "s";
    const std::string file = certificate.path().string();
    // Connections kept, so that the kit adds no "Connection: close" to the answers, but briefly:
    // an answer without a length ends when its connection does.
    const char* options[] = {"listening_ports",
                             ports.c_str(),
                             "ssl_certificate",
                             file.c_str(),
                             "keep_alive_timeout_ms",
                             "200",
                             nullptr};
    const httplib_callbacks callbacks{&answer, &Server::logCallback, nullptr, nullptr};
    httplib_context* context = httplib_start(&callbacks, nullptr, options);
    ASSERT_NE(context, nullptr);
    const int port = std::stoi(ports.substr(ports.find(':') + 1));
    for (std::size_t i = 0; i < kCases.size(); ++i) {
        SCOPED_TRACE(kCases[i].name);
        EXPECT_EQ(korvane::test::TlsClient::exchange(
                      port, "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: localhost\r\n\r\n"),
                  kCases[i].bytes);
    }
    httplib_stop(context);
}

} // namespace
} // namespace korvane::plugins::webService::test
