// The dispatcher over real TLS: the authentication gate before the method, the refusal of
// unsupported methods, and the exact bytes of error responses.

#include "Harness.hpp"

#include "support/Responses.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::test {
namespace {

const std::string kPlainText = "Content-Type: text/plain;charset=utf-8\r\n";

class DispatchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new Harness({.elements = R"("t": {"type": "double", "value": 1.5})",
                              .endpoints = R"("/plant/t": "t")",
                              .authentication = R"("realm": "plant-north")"});
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    static std::string unauthenticated(const std::string& method) {
        return method + " /plant/t HTTP/1.1\r\nHost: localhost\r\n\r\n";
    }

    static inline Harness* server = nullptr;
};

TEST_F(DispatchTest, EveryMethodWithoutTokenGetsTheBareChallenge) {
    const std::string challenge = "HTTP/1.1 401 Unauthorized\r\n"
                                  "WWW-Authenticate: Bearer realm=\"plant-north\"\r\n"
                                  "Content-Length: 23\r\n" +
                                  kPlainText + "\r\n";
    for (const std::string method : {"GET", "POST", "PUT", "DELETE", "OPTIONS"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(server->exchange(unauthenticated(method)), challenge + "authentication required");
    }
    // HEAD learns the length of the text it would have got, but not the text.
    EXPECT_EQ(server->exchange(unauthenticated("HEAD")), challenge);
}

TEST_F(DispatchTest, UnsupportedMethodsWithValidTokenAre501) {
    for (const std::string method : {"PUT", "DELETE", "OPTIONS", "PATCH"}) {
        SCOPED_TRACE(method);
        const std::string body =
            "Request method \"" + method + "\" is not supported by the Korvane web service";
        EXPECT_EQ(server->exchange(server->request(method, "/plant/t")),
                  plainResponse("501 Not implemented", body));
    }
}

TEST_F(DispatchTest, HeadAnswersWithHeadersOnly) {
    EXPECT_EQ(server->exchange(server->request("HEAD", "/plant/t")),
              "HTTP/1.1 200 OK\r\nCache-Control: private, no-cache, max-age=0\r\n"
              "Content-Type: application/json\r\n\r\n");
    // A refused HEAD learns the length of the error text, but not the text.
    EXPECT_EQ(server->exchange(server->request("HEAD", "/plant/unknown")),
              "HTTP/1.1 404 Not Found\r\nContent-Length: 16\r\n" + kPlainText + "\r\n");
}

// The kit keeps a trailing slash (also one that "." or ".." leave behind), so a directory's path
// is refused as such and never served as the endpoint it ends with.
TEST_F(DispatchTest, PathEndingInASlashIsRefused) {
    const std::string body = "endpoint path must not end in a slash (\"/\")";
    for (const std::string target :
         {"/plant/t/", "/plant/", "/plant//t//", "/plant/t/.", "/plant/t/x/.."}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(server->exchange(server->request("GET", target)),
                  plainResponse("404 Not Found", body));
    }
}

TEST_F(DispatchTest, RefusedTokenCarriesItsChallengeDirectlyAfterTheStatusLine) {
    const std::string request = "GET /plant/t HTTP/1.1\r\nHost: localhost\r\n"
                                "Authorization: Bearer\r\n\r\n";
    EXPECT_EQ(server->exchange(request),
              "HTTP/1.1 400 Bad Request\r\n"
              "WWW-Authenticate: Bearer realm=\"plant-north\" error_code=\"invalid_request\" "
              "error_message=\"unsupported authentication scheme\"\r\n"
              "Content-Length: 33\r\n" +
                  kPlainText + "\r\nunsupported authentication scheme");
}

} // namespace
} // namespace korvane::test
