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
        httplib_connection request(c.method, c.path, c.query, R"({"value": 3})", std::nullopt,
                                   {{"Authorization", "Bearer " + c.token}});
        request.onHead = true;
        const int answered =
            handleRequest(fixture.configuration, &request, nullptr, RouteStep::check);
        const std::string what = c.method + " " + c.path;
        if (c.status.empty()) {
            EXPECT_EQ(answered, 0) << what;
            EXPECT_EQ(request.written, "") << what;
        } else {
            EXPECT_EQ(answered, 1) << what;
            EXPECT_TRUE(request.written.starts_with("HTTP/1.1 " + c.status + "\r\n"))
                << what << ": " << request.written;
        }
        EXPECT_EQ(request.readPosition, 0u) << what << ": its body was read";
    }
    EXPECT_TRUE(sameValue(ServerFixture::valueOf(*fixture.elements[1]), 2.5));
}

} // namespace
} // namespace korvane::plugins::webService::test
