// Access rules over real TLS: a plant's operators, engineers and line 1's operators on one Server,
// each request answered by the rule with the longest path that names its kind.

#include "Harness.hpp"

#include "support/Responses.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace korvane::test {
namespace {

class AccessRulesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server =
            new Harness({.elements = R"("speed": {"type": "double", "value": 1.5},
                            "flow": {"type": "double", "value": 2.5},
                            "valve": {"type": "int64", "value": 1})",
                         .endpoints = R"("/plant/line1/speed": "speed", "/plant/line2/flow": "flow",
                             "/plant/safety/valve": "valve")",
                         .authentication = R"("access": [
                { "path": "/", "read": { "roles": ["operator", "engineer"] },
                  "write": { "roles": ["engineer"] } },
                { "path": "/plant/line1/", "write": { "roles": ["engineer", "line1-operator"] } },
                { "path": "/plant/safety/", "write": false }
             ])"});
        for (const char* role : {"operator", "engineer", "line1-operator"})
            tokens[role] = server->token({{"roles", picojson::value(std::string(role))}});
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    static std::string request(const std::string& role, const std::string& method,
                               const std::string& target,
                               std::optional<std::string> body = std::nullopt) {
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" +
                           "Authorization: Bearer " + tokens.at(role) + "\r\n";
        if (body)
            text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
        return text + "\r\n" + body.value_or("");
    }

    static inline Harness* server = nullptr;
    static inline std::map<std::string, std::string> tokens;
};

const std::string kRefusal = "HTTP/1.1 403 Forbidden\r\n"
                             "WWW-Authenticate: Bearer error_code=\"insufficient_scope\"\r\n"
                             "Content-Length: 13\r\n"
                             "Content-Type: text/plain;charset=utf-8\r\n\r\n"
                             "access denied";
// A write refused on its head, on a connection of its own: its body is never read, so the
// connection closes.
const std::string kWriteRefusal =
    "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n" + kRefusal.substr(kRefusal.find("\r\n") + 2);

struct Case {
    const char* role;
    const char* method;
    const char* path;
    const char* status;
};

TEST_F(AccessRulesTest, PlantCases) {
    // Each write puts a value of the right type; a refused one must not arrive.
    const std::map<std::string, std::string> values = {
        {"/plant/line1/speed", "3.5"}, {"/plant/line2/flow", "4.5"}, {"/plant/safety/valve", "0"}};
    const Case cases[] = {
        // Operators read everything and write nothing.
        {"operator", "GET", "/plant/line1/speed", "200 OK"},
        {"operator", "HEAD", "/plant/safety/valve", "200 OK"},
        {"operator", "POST", "/plant/line2/flow", "403 Forbidden"},
        {"operator", "POST", "/plant/line1/speed", "403 Forbidden"},
        // Engineers also write, except below /plant/safety/.
        {"engineer", "GET", "/plant/safety/valve", "200 OK"},
        {"engineer", "POST", "/plant/line2/flow", "204 No Content"},
        {"engineer", "POST", "/plant/line1/speed", "204 No Content"},
        {"engineer", "POST", "/plant/safety/valve", "403 Forbidden"},
        // Line 1's operators write only below /plant/line1/ and read nothing.
        {"line1-operator", "POST", "/plant/line1/speed", "204 No Content"},
        {"line1-operator", "POST", "/plant/line2/flow", "403 Forbidden"},
        {"line1-operator", "GET", "/plant/line1/speed", "403 Forbidden"},
        // An endpoint that does not exist tells a reader so, and nobody else.
        {"operator", "GET", "/plant/line3/none", "404 Not Found"},
        {"line1-operator", "GET", "/plant/line3/none", "403 Forbidden"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.role) + " " + test.method + " " + test.path);
        const bool write = std::string(test.method) == "POST";
        const std::string reply = server->exchange(request(
            test.role, test.method, test.path,
            write ? std::optional("{\"value\": " + values.at(test.path) + "}") : std::nullopt));
        EXPECT_EQ(Harness::statusLine(reply), "HTTP/1.1 " + std::string(test.status) + "\r\n");
        if (std::string(test.status) == "403 Forbidden") {
            EXPECT_EQ(reply, write ? kWriteRefusal : kRefusal);
        }
    }
    // The refused writes left the safety valve as it was.
    EXPECT_EQ(server->exchange(request("engineer", "GET", "/plant/safety/valve")),
              jsonResponse(R"({"value":1,"quality":"good"})"));
}

TEST_F(AccessRulesTest, RefusedWriteOrBatchIsDecidedBeforeItsBodyIsRead) {
    EXPECT_EQ(server->exchange(request("operator", "POST", "/plant/line2/flow", "not json")),
              kWriteRefusal);
    EXPECT_EQ(Harness::statusLine(
                  server->exchange(request("engineer", "POST", "/plant/line2/flow", "not json"))),
              "HTTP/1.1 400 Bad Request\r\n");
    // A batch whose token may read nothing below its directory, whatever its body would name: its
    // body is never read, so the connection closes.
    EXPECT_EQ(server->exchange(request("line1-operator", "POST", "/plant/.batch-read", "not json")),
              kWriteRefusal);
    EXPECT_EQ(Harness::statusLine(
                  server->exchange(request("operator", "POST", "/plant/.batch-read", "not json"))),
              "HTTP/1.1 400 Bad Request\r\n");
}

// Everyone reads below /plant/, only engineers below /plant/safety/.
TEST(AccessRulesBatch, PassesOnlyWhenEveryEndpointMayBeRead) {
    const Harness server(
        {.elements = R"("speed": {"type": "double", "value": 1.5},
                        "valve": {"type": "int64", "value": 1})",
         .endpoints = R"("/plant/line1/speed": "speed", "/plant/safety/valve": "valve")",
         .authentication = R"("access": [{ "path": "/plant/", "read": true },
                                          { "path": "/plant/safety/",
                                            "read": { "roles": ["engineer"] } }])"});
    const auto batch = [&](const std::string& role, const std::string& method,
                           const std::string& target, const std::string& body) {
        const std::string token = server.token({{"roles", picojson::value(role)}});
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" +
                           "Authorization: Bearer " + token + "\r\n";
        if (!body.empty())
            text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return server.exchange(text + "\r\n" + body);
    };
    const std::string mixed = "/plant/.batch-read?_=line1%2Fspeed+safety%2Fvalve";
    const std::string mixedBody = R"(["line1/speed", "safety/valve"])";
    const std::string both = R"([{"value":1.5,"quality":"good"},{"value":1,"quality":"good"}])";
    EXPECT_EQ(batch("engineer", "GET", mixed, ""), jsonResponse(both));
    EXPECT_EQ(batch("engineer", "POST", "/plant/.batch-read", mixedBody), jsonResponse(both));
    // One forbidden endpoint refuses the whole batch, and the refusal names none.
    EXPECT_EQ(batch("operator", "GET", mixed, ""), kRefusal);
    EXPECT_EQ(batch("operator", "HEAD", mixed, ""), kRefusal.substr(0, kRefusal.size() - 13));
    EXPECT_EQ(batch("operator", "POST", "/plant/.batch-read", mixedBody), kRefusal);
    EXPECT_EQ(batch("operator", "GET", "/plant/.batch-read?_=line1%2Fspeed", ""),
              jsonResponse(R"([{"value":1.5,"quality":"good"}])"));
    // The access rules come before the lookup: a forbidden name that does not exist is refused
    // as forbidden, not reported as unknown.
    EXPECT_EQ(batch("operator", "GET", "/plant/.batch-read?_=line1%2Fspeed+safety%2Fnone", ""),
              kRefusal);
}

} // namespace
} // namespace korvane::test
