// A request shown on its head alone, before the kit gives it a callback slot: every refusal the
// configuration decides is answered there, and the metrics page, and nothing touches an element or
// reads a body.

#include "ServerFixture.hpp"

#include "TokenProvider.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvane::plugins::webService::test {
namespace {

TEST(DispatchOnTheHead, RefusesWhatTheConfigurationDecidesAndLeavesTheRestForItsSlot) {
    ServerFixture fixture;
    // Every read of this element fails: a read made on the head would answer 500.
    fixture.add("/plant/t", {.value = 1.5, .failReads = {"value"}});
    fixture.add("/plant/readonly", {.value = 2.5, .access = korvane::model::Access::read});
    fixture.configuration.metricsPath = "/.metrics";
    fixture.configuration.authenticationProvider = std::make_unique<TokenProvider>();
    fixture.configuration.authenticationProvider->prepare();

    struct Case {
        std::string method;
        std::string path;
        std::optional<std::string> query;
        std::string token;
        std::string status; // "" when the request passes on its head
    };
    const std::vector<Case> cases = {
        {"GET", "/plant/t", std::nullopt, "good", ""},
        {"HEAD", "/plant/t", std::nullopt, "good", ""},
        {"GET", "/plant/.batch-read", "_=t+readonly", "good", ""},
        {"POST", "/plant/t", std::nullopt, "good", ""},
        {"POST", "/plant/.batch-read", std::nullopt, "good", ""},
        // It needs nothing of the host: answered at once.
        {"GET", "/.metrics", std::nullopt, "good", "200 OK"},
        {"GET", "/plant/t", std::nullopt, "forged", "401 Unauthorized"},
        {"GET", "/plant/unknown", std::nullopt, "good", "404 Not Found"},
        {"POST", "/plant/unknown", std::nullopt, "good", "404 Not Found"},
        {"POST", "/plant/readonly", std::nullopt, "good", "405 Method Not Allowed"},
        {"GET", "/plant/.batch-read", "_=t+unknown", "good", "422 Unprocessable Content"},
        {"DELETE", "/plant/t", std::nullopt, "good", "501 Not implemented"},
    };
    for (const Case& c : cases) {
        RecordedRequest request(c.method, c.path, c.query, R"({"value": 3})", std::nullopt,
                                {{"Authorization", "Bearer " + c.token}});
        request.onHead = true;
        const korvane::libhttp::Next next =
            handleRequest(fixture.configuration, request.http(), RouteStep::check);
        const std::string what = c.method + " " + c.path;
        if (c.status.empty()) {
            EXPECT_EQ(next, korvane::libhttp::Next::readBody) << what;
            EXPECT_EQ(request.written, "") << what;
        } else {
            EXPECT_EQ(next, korvane::libhttp::Next::answered) << what;
            EXPECT_TRUE(request.written.starts_with("HTTP/1.1 " + c.status + "\r\n"))
                << what << ": " << request.written;
        }
        EXPECT_EQ(request.bodyTaken, 0) << what << ": its body was asked for";
    }
    EXPECT_TRUE(sameValue(ServerFixture::valueOf(*fixture.elements[1]), 2.5));
}

// A request judged on its head and then answered whole is authenticated and routed once: what was
// decided on its head goes with it.
TEST(DispatchOnTheHead, ARequestJudgedOnItsHeadIsAuthenticatedOnce) {
    ServerFixture fixture;
    fixture.add("/plant/t", {.value = 1.5});
    auto provider = std::make_unique<TokenProvider>();
    const TokenProvider& tokens = *provider;
    fixture.configuration.authenticationProvider = std::move(provider);
    fixture.configuration.authenticationProvider->prepare();
    for (const std::string method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        const int before = tokens.checks;
        RecordedRequest request(method, "/plant/t", std::nullopt, R"({"value": 4})", std::nullopt,
                                {{"Authorization", "Bearer good"}});
        request.onHead = true;
        EXPECT_EQ(handleRequest(fixture.configuration, request.http(), RouteStep::check),
                  korvane::libhttp::Next::readBody);
        request.onHead = false;
        request.checkedBefore = true;
        EXPECT_EQ(handleRequest(fixture.configuration, request.http()),
                  korvane::libhttp::Next::answered);
        EXPECT_EQ(tokens.checks - before, 1);
        EXPECT_TRUE(request.written.starts_with(method == "GET" ? "HTTP/1.1 200 OK\r\n"
                                                                : "HTTP/1.1 204 No Content\r\n"))
            << request.written;
    }
    EXPECT_TRUE(sameValue(ServerFixture::valueOf(*fixture.elements[0]), 4.0));
}

// Past its budget a client is refused on its head, once per request however many times the kit
// shows it, and a request without a valid token is charged to its address.
TEST(DispatchOnTheHead, ARequestPastItsBudgetIsRefusedBeforeItReachesTheHost) {
    ServerFixture fixture;
    fixture.add("/plant/t", {.value = 1.5});
    fixture.add("/plant/u", {.value = 2.5});
    fixture.configuration.authenticationProvider = std::make_unique<TokenProvider>();
    fixture.configuration.authenticationProvider->prepare();
    // Slow enough that no bucket refills while the test runs.
    fixture.configuration.requestBudget = std::make_unique<RequestBudget>(
        RequestBudget::Settings{.perSecond = 0.001, .burst = 3, .by = RequestBudget::Key::client});
    const auto statusOf = [](const std::string& written) {
        return written.substr(0, written.find("\r\n"));
    };
    const auto send = [&](const std::string& client, const std::string& token,
                          std::optional<std::string> query = std::nullopt,
                          const std::string& batchBody = {}) {
        const bool batch = query || !batchBody.empty();
        const std::string method = batchBody.empty() ? "GET" : "POST";
        const std::string path = batch ? "/plant/.batch-read" : "/plant/t";
        RecordedRequest head(method, path, query, batchBody, std::nullopt,
                             {{"Authorization", "Bearer " + token}});
        head.client = client;
        head.onHead = true;
        if (handleRequest(fixture.configuration, head.http(), RouteStep::check) !=
            korvane::libhttp::Next::readBody)
            return statusOf(head.written);
        // Shown on its head first, then whole, as the kit shows a request on a new connection.
        RecordedRequest whole(method, path, query, batchBody, std::nullopt,
                              {{"Authorization", "Bearer " + token}});
        whole.client = client;
        whole.checkedBefore = true;
        handleRequest(fixture.configuration, whole.http());
        return statusOf(whole.written);
    };
    EXPECT_EQ(send("192.0.2.7:1", "good", "_=t+u"), "HTTP/1.1 200 OK");
    EXPECT_EQ(send("192.0.2.7:2", "good"), "HTTP/1.1 200 OK");
    RecordedRequest refused("GET", "/plant/t", std::nullopt, {}, std::nullopt,
                            {{"Authorization", "Bearer good"}});
    refused.client = "192.0.2.7:3";
    EXPECT_EQ(handleRequest(fixture.configuration, refused.http()),
              korvane::libhttp::Next::answered);
    EXPECT_TRUE(refused.written.starts_with("HTTP/1.1 429 Too Many Requests\r\nRetry-After: "))
        << refused.written;
    // A batch in a body is one request on its head, and its other endpoints once its body is in.
    EXPECT_EQ(send("192.0.2.9:1", "good", std::nullopt, R"(["t", "u", "t"])"), "HTTP/1.1 200 OK");
    EXPECT_EQ(send("192.0.2.9:2", "good"), "HTTP/1.1 429 Too Many Requests");
    // Another address has its own budget, spent here by bad tokens, whose refusals are then 429.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(send("192.0.2.8:1", "forged"), "HTTP/1.1 401 Unauthorized") << i;
    EXPECT_EQ(send("192.0.2.8:1", "forged"), "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(fixture.configuration.metrics.refusals(AuthenticationError::Reason::budget), 3U);
}

} // namespace
} // namespace korvane::plugins::webService::test
