// Pages of other origins: the preflight answered before authentication, and the CORS header lines
// on every answer the service writes to a page of an allowed origin, whatever its status.

#include "ServerFixture.hpp"

#include "TokenProvider.hpp"

#include <korvane/data/error.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvane::plugins::webService::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The rows that allow origins by name list this one first in kAllowed; kOther is on no list, so it
// gets CORS lines just where the setting is "*".
const std::string kHmi = "https://hmi.plant.example";
const std::string kOther = "https://elsewhere.example";
// With this header the rows expect a request to get past authentication, and with kForged to be
// refused with 401 and the challenge in kRefusal. A request with neither gets the plain
// kChallenge.
const std::pair<std::string, std::string> kToken{"Authorization", "Bearer good"};
const std::pair<std::string, std::string> kForged{"Authorization", "Bearer forged"};
// Exactly 30 bytes, the Content-Length written out in read(); the batch row wraps it in brackets
// and so expects 32. A change to this text must change both numbers.
const std::string kJson = R"({"value":1.5,"quality":"good"})";
// Stands before the CORS lines in the expected 200 answers to GET and HEAD; the 204 to a POST and
// the refusals are expected without it.
const std::string kReadHead = "Cache-Control: private, no-cache, max-age=0\r\n";
const std::string kChallenge = "WWW-Authenticate: Bearer\r\n";
// The challenge for a token that was sent but refused: it carries the reason, which the answer's
// body repeats as plain text.
const std::string kRefusal =
    "WWW-Authenticate: Bearer error_code=\"invalid_token\" error_message=\"invalid signature\"\r\n";

std::pair<std::string, std::string> origin(const std::string& value) {
    return {"Origin", value};
}

// What every answer to a page of an allowed origin carries.
std::string cors(const std::string& allowed) {
    // The order of these lines counts, since whole answers are compared as strings. "Vary: Origin"
    // is expected even when `allowed` is "*". An answer that must carry no CORS lines is built by
    // passing "" where this result would go.
    return "Access-Control-Allow-Origin: " + allowed +
           "\r\nVary: Origin\r\nAccess-Control-Expose-Headers: WWW-Authenticate, "
           "Preference-Applied\r\n";
}

std::string preflight(const std::string& allowed, const std::string& allowHeaders) {
    // The lines differ from those of cors(): a preflight names methods, headers and an age, but
    // exposes nothing. It ends at the blank line, with neither body nor Content-Length.
    return "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: " + allowed +
           "\r\nAccess-Control-Allow-Methods: GET, HEAD, POST\r\n" +
           (allowHeaders.empty() ? "" : "Access-Control-Allow-Headers: " + allowHeaders + "\r\n") +
           "Access-Control-Max-Age: 600\r\nVary: Origin\r\n\r\n";
}

std::string read(const std::string& corsLines) {
    // `corsLines` goes between the cache line and Content-Length, where the service is expected to
    // write it; "" stands for an answer without CORS.
    return "HTTP/1.1 200 OK\r\n" + kReadHead + corsLines +
           "Content-Length: 30\r\nContent-Type: application/json\r\n\r\n" + kJson;
}

// A plain-text answer; `headers` are the lines before Content-Length.
std::string text(const std::string& status, const std::string& headers, const std::string& body) {
    // The length is counted from `body`, so a changed message needs no number adjusted. `headers`
    // must be empty or end in "\r\n", or it would run into Content-Length.
    return "HTTP/1.1 " + status + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/plain;charset=utf-8\r\n\r\n" + body;
}

std::string notImplemented(const std::string& method, const std::string& corsLines) {
    // The method is quoted back in the message, so a row must pass the same spelling it sends as
    // its request method.
    return text("501 Not implemented", corsLines,
                "Request method \"" + method + "\" is not supported by the Korvane web service");
}

// One request with the exact answer expected for it. The rows fill it by position, so the order of
// the members matters; `body` comes last with a default so that rows without a payload can leave
// it out.
struct Case {
    std::string name;
    std::vector<std::string> allowedOrigins; // empty: no "allowedOrigins" setting
    std::string method;
    // Path and optional query in one string, split at the first '?' by answerTo().
    std::string target;
    Headers headers;
    // The complete answer, from the status line to the last byte of the body.
    std::string answer;
    std::string body = {};
};

// The answer the dispatcher writes for the request, with /plant/t (a double, 1.5) and
// /plant/broken (whose value cannot be read) as endpoints.
std::string answerTo(const Case& c) {
    // Built anew for each call, so a row that writes 72 to /plant/t cannot change the 1.5 that
    // another row reads.
    ServerFixture fixture;
    fixture.add("/plant/t", {.value = 1.5});
    fixture.add("/plant/broken", {.failReads = {"value"}});
    // Authentication is set up for all rows, preflights included; otherwise a preflight answered
    // without a token would prove nothing about coming before it.
    fixture.configuration.authenticationProvider = std::make_unique<TokenProvider>();
    fixture.configuration.authenticationProvider->prepare();
    // With an empty list the loop does nothing and the CORS configuration keeps its defaults,
    // which is the "no setting" case.
    for (const std::string& allowed : c.allowedOrigins) {
        // "*" is no origin to compare with but a switch of its own; its answers name "*" instead
        // of echoing the page's origin.
        if (allowed == "*")
            fixture.configuration.cors.allowAny();
        else
            fixture.configuration.cors.allow(allowed);
    }
    // "/plant/.batch-read?_=t" gives the path "/plant/.batch-read" and the query "_=t". Without a
    // '?' the position is npos, so substr takes the whole target as path and the query is nullopt,
    // which differs from the empty query that a trailing '?' would give.
    const std::size_t query = c.target.find('?');
    RecordedRequest request(c.method, c.target.substr(0, query),
                            query == std::string::npos ? std::nullopt
                                                       : std::optional(c.target.substr(query + 1)),
                            c.body, std::nullopt, c.headers);
    // Refusals too must be reported as answered, not thrown out of the dispatcher. This has to be
    // an EXPECT: the ASSERT macros return without a value and do not compile in a function that
    // returns a string.
    EXPECT_EQ(handleRequest(fixture.configuration, request.http()),
              korvane::libhttp::Next::answered);
    return request.written;
}

// The second entry has a port and plain http, which lets rows vary port and letter case: another
// case still matches, port 8081 does not.
const std::vector<std::string> kAllowed = {kHmi, "http://10.1.2.3:8080"};

TEST(CorsTest, Preflight) {
    const std::string refused = "403 Forbidden";
    // A request counts as a preflight when origins are configured and it has exactly one Origin
    // and a requested method; the rows that lack one of these fall through to authentication,
    // hence 401 without a token and 501 with one. A preflight that fails on origin or method gets
    // 403 without CORS lines. Header names never cause a refusal: unknown ones are dropped, and
    // the known ones are listed in a fixed order and spelling, so
    // "prefer,content-type,authorization" becomes "Authorization, Content-Type, Prefer".
    const Case cases[] = {
        // Browsers send no credentials with a preflight: it is answered without them.
        {"get",
         kAllowed,
         "OPTIONS",
         "/plant/t",
         {origin(kHmi),
          {"Access-Control-Request-Method", "GET"},
          {"Access-Control-Request-Headers", "authorization"}},
         preflight(kHmi, "Authorization")},
        {"post",
         kAllowed,
         "OPTIONS",
         "/plant/t",
         {origin(kHmi),
          {"Access-Control-Request-Method", "POST"},
          {"Access-Control-Request-Headers", "authorization,content-type"}},
         preflight(kHmi, "Authorization, Content-Type")},
        {"post asking for the value read back",
         kAllowed,
         "OPTIONS",
         "/plant/t",
         {origin(kHmi),
          {"Access-Control-Request-Method", "POST"},
          {"Access-Control-Request-Headers", "prefer,content-type,authorization"}},
         preflight(kHmi, "Authorization, Content-Type, Prefer")},
        // Only what was asked for, and nothing beyond the three.
        {"head asking for nothing",
         kAllowed,
         "OPTIONS",
         "/plant/t",
         {origin(kHmi), {"Access-Control-Request-Method", "HEAD"}},
         preflight(kHmi, "")},
        {"headers asked in two fields, with others",
         kAllowed,
         "OPTIONS",
         "/plant/t",
         {origin(kHmi),
          {"Access-Control-Request-Method", "POST"},
          {"access-control-request-headers", " X-Trace ,Content-Type "},
          {"Access-Control-Request-Headers", "x-other"}},
         preflight(kHmi, "Content-Type")},
        // The origin is echoed as the browser sent it.
        {"second origin in another letter case",
         kAllowed,
         "OPTIONS",
         "/plant/t",
         {origin("HTTP://10.1.2.3:8080"), {"Access-Control-Request-Method", "GET"}},
         preflight("HTTP://10.1.2.3:8080", "")},
        // Touches no endpoint, and a token makes no difference.
        {"unknown path with a token",
         kAllowed,
         "OPTIONS",
         "/plant/unknown",
         {origin(kHmi), {"Access-Control-Request-Method", "GET"}, kForged},
         preflight(kHmi, "")},
        {"any origin",
         {"*"},
         "OPTIONS",
         "/plant/t",
         {origin(kOther), {"Access-Control-Request-Method", "GET"}},
         preflight("*", "")},
        {"other origin",
         kAllowed,
         "OPTIONS",
         "/plant/t",
         {origin(kOther), {"Access-Control-Request-Method", "GET"}},
         text(refused, "",
              "cross-origin requests from \"https://elsewhere.example\" are not allowed")},
        {"allowed host on another port",
         kAllowed,
         "OPTIONS",
         "/plant/t",
         {origin("http://10.1.2.3:8081"), {"Access-Control-Request-Method", "GET"}},
         text(refused, "", "cross-origin requests from \"http://10.1.2.3:8081\" are not allowed")},
        // A browser sends one Origin field: with two the request is no preflight.
        {"two origins",
         kAllowed,
         "OPTIONS",
         "/plant/t",
         {origin(kHmi), origin(kHmi), {"Access-Control-Request-Method", "GET"}},
         text("401 Unauthorized", kChallenge, "authentication required")},
        {"other method",
         kAllowed,
         "OPTIONS",
         "/plant/t",
         {origin(kHmi), {"Access-Control-Request-Method", "PUT"}},
         text(refused, "", "cross-origin requests with method \"PUT\" are not allowed")},
        {"method in lower case",
         kAllowed,
         "OPTIONS",
         "/plant/t",
         {origin(kHmi), {"Access-Control-Request-Method", "get"}},
         text(refused, "", "cross-origin requests with method \"get\" are not allowed")},
        // Not a preflight: an OPTIONS request like any other, refused without a token.
        {"without origin",
         kAllowed,
         "OPTIONS",
         "/plant/t",
         {{"Access-Control-Request-Method", "GET"}},
         text("401 Unauthorized", kChallenge, "authentication required")},
        {"without origin, with a token",
         kAllowed,
         "OPTIONS",
         "/plant/t",
         {{"Access-Control-Request-Method", "GET"}, kToken},
         notImplemented("OPTIONS", "")},
        {"without requested method",
         kAllowed,
         "OPTIONS",
         "/plant/t",
         {origin(kHmi), kToken},
         notImplemented("OPTIONS", cors(kHmi))},
        // Without the setting OPTIONS is answered as any unsupported method.
        {"no setting",
         {},
         "OPTIONS",
         "/plant/t",
         {origin(kHmi), {"Access-Control-Request-Method", "GET"}},
         text("401 Unauthorized", kChallenge, "authentication required")},
        {"no setting, with a token",
         {},
         "OPTIONS",
         "/plant/t",
         {origin(kHmi), {"Access-Control-Request-Method", "GET"}, kToken},
         notImplemented("OPTIONS", "")},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, as all rows share the one EXPECT below.
        SCOPED_TRACE(c.name);
        // Comparing the whole text also catches a header line that is extra, missing or out of
        // order.
        EXPECT_EQ(answerTo(c), c.answer);
    }
}

TEST(CorsTest, AnswersToPagesOfAllowedOrigins) {
    // The system's wording of the error is taken from the error code itself, so the test does not
    // depend on it. "value" is the attribute that answerTo() makes fail on /plant/broken.
    const std::string readError = "internal error: value: read error: " +
                                  make_error_code(korvane::data::Error::ioError).message();
    // Unlike a preflight, a plain request from an origin that is not allowed is not refused: it
    // gets the same answer as one without Origin, lacking just the CORS lines. Two Origin fields
    // count as none here as well, even when both are allowed. In refusals the challenge comes
    // before the CORS lines.
    const Case cases[] = {
        {"get", kAllowed, "GET", "/plant/t", {origin(kHmi), kToken}, read(cors(kHmi))},
        {"batch",
         kAllowed,
         "GET",
         "/plant/.batch-read?_=t",
         {origin(kHmi), kToken},
         "HTTP/1.1 200 OK\r\n" + kReadHead + cors(kHmi) +
             "Content-Length: 32\r\nContent-Type: application/json\r\n\r\n[" + kJson + "]"},
        {"head",
         kAllowed,
         "HEAD",
         "/plant/t",
         {origin(kHmi), kToken},
         "HTTP/1.1 200 OK\r\n" + kReadHead + cors(kHmi) + "Content-Type: application/json\r\n\r\n"},
        {"post",
         kAllowed,
         "POST",
         "/plant/t",
         {origin(kHmi), kToken, {"Content-Type", "application/json"}},
         "HTTP/1.1 204 No Content\r\n" + cors(kHmi) + "\r\n",
         R"({"value": 72})"},
        // Refusals too, so that the page can read why.
        {"no token",
         kAllowed,
         "GET",
         "/plant/t",
         {origin(kHmi)},
         text("401 Unauthorized", kChallenge + cors(kHmi), "authentication required")},
        {"refused token",
         kAllowed,
         "POST",
         "/plant/t",
         {origin(kHmi), kForged},
         text("401 Unauthorized", kRefusal + cors(kHmi), "invalid signature"),
         R"({"value": 72})"},
        {"unknown endpoint",
         kAllowed,
         "GET",
         "/plant/unknown",
         {origin(kHmi), kToken},
         text("404 Not Found", cors(kHmi), "unknown endpoint")},
        {"body that is no JSON",
         kAllowed,
         "POST",
         "/plant/t",
         {origin(kHmi), kToken},
         text("400 Bad Request", cors(kHmi), "line 1: unexpected end of input, expected a value"),
         R"({"value":)"},
        {"read error",
         kAllowed,
         "GET",
         "/plant/broken",
         {origin(kHmi), kToken},
         text("500 Internal Server Error", cors(kHmi), readError)},
        {"unsupported method",
         kAllowed,
         "PUT",
         "/plant/t",
         {origin(kHmi), kToken},
         notImplemented("PUT", cors(kHmi))},
        {"any origin", {"*"}, "GET", "/plant/t", {origin(kOther), kToken}, read(cors("*"))},
        {"any origin, no token",
         {"*"},
         "GET",
         "/plant/t",
         {origin(kOther)},
         text("401 Unauthorized", kChallenge + cors("*"), "authentication required")},
        // Answered as before: the browser keeps them from the page.
        {"other origin", kAllowed, "GET", "/plant/t", {origin(kOther), kToken}, read("")},
        {"other origin, refused token",
         kAllowed,
         "GET",
         "/plant/t",
         {origin(kOther), kForged},
         text("401 Unauthorized", kRefusal, "invalid signature")},
        {"two origins",
         kAllowed,
         "GET",
         "/plant/t",
         {origin(kHmi), origin(kHmi), kToken},
         read("")},
        {"no origin", kAllowed, "GET", "/plant/t", {kToken}, read("")},
        {"no setting", {}, "GET", "/plant/t", {origin(kHmi), kToken}, read("")},
        {"no setting, no token",
         {},
         "GET",
         "/plant/t",
         {origin(kHmi)},
         text("401 Unauthorized", kChallenge, "authentication required")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answerTo(c), c.answer);
    }
}

} // namespace
} // namespace korvane::plugins::webService::test
