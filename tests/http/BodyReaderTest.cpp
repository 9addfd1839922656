#include "http/BodyReader.hpp"

#include "FakeHttp.hpp"
#include "http/BatchList.hpp"
#include "http/HttpError.hpp"
#include "http/JsonBody.hpp"
#include "http/ServerConfiguration.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvane::plugins::webService::test {
namespace {

// The body is handed over where the kit holds it: the same bytes, not a copy, all taken at once.
TEST(BodyReaderTest, BodyIsTheKitsOwnBytes) {
    const ServerConfiguration configuration;
    for (const std::optional<long long> announced : {std::optional<long long>(), {-1}}) {
        httplib_connection request("POST", "/plant/t", std::nullopt, std::string(100000, 'b'),
                                   announced);
        const std::string_view body =
            readPayload(RequestContext{configuration, &request, request.info});
        EXPECT_EQ(body.data(), request.body.data());
        EXPECT_EQ(body.size(), request.body.size());
        EXPECT_EQ(request.readRequests, std::vector<std::size_t>{100000});
    }
}

// Decoded, the body is freed before the request goes on.
TEST(BodyReaderTest, BodyIsFreedOnceDecoded) {
    const ServerConfiguration configuration;
    httplib_connection request("POST", "/plant/t", std::nullopt, R"(["a", "b"])");
    const std::vector<std::string> paths = decodePayload(
        RequestContext{configuration, &request, request.info}, &parseBatchBody, "/plant/");
    EXPECT_EQ(paths, (std::vector<std::string>{"/plant/a", "/plant/b"}));
    EXPECT_TRUE(request.bodyReleased);
}

TEST(BodyReaderTest, WhatTheKitHandsOverIsJudged) {
    constexpr auto kLimit = static_cast<long long>(kMaxPayloadSize);
    const std::string tenBytes(10, 'x');
    struct Case {
        const char* name;
        int result;
        std::string_view body;
        long long announced;
        const char* status; // nullptr: the body is taken
        const char* message;
    };
    const Case cases[] = {
        {"announced and whole", 0, tenBytes, 10, nullptr, ""},
        {"chunked", 0, tenBytes, -1, nullptr, ""},
        {"empty", 0, "", 0, nullptr, ""},
        {"shorter than announced", 0, tenBytes, 20, "400 Bad Request",
         "actual payload size does not match content length header field"},
        {"the kit has answered", -1, "", 10, "400 Bad Request", "malformed or truncated payload"},
        {"announced over the limit", HTTPLIB_BODY_PENDING, "", kLimit + 1, "413 Payload Too Large",
         "payload size too large"},
    };
    for (const Case& c : cases) {
        try {
            const std::string_view body = checkPayload(c.result, c.body, c.announced);
            EXPECT_EQ(c.status, nullptr) << c.name;
            EXPECT_EQ(body.data(), c.body.data()) << c.name;
        } catch (const HttpError& error) {
            ASSERT_NE(c.status, nullptr) << c.name << ": " << error.message;
            EXPECT_EQ(error.status, c.status) << c.name;
            EXPECT_EQ(error.message, c.message) << c.name;
        }
    }
}

// A request checked on its head passes the body checks that need no body, then waits for it.
TEST(BodyReaderTest, BodyNotYetReadIsPending) {
    EXPECT_THROW(checkPayload(HTTPLIB_BODY_PENDING, "", 100000), BodyPending);
    EXPECT_THROW(checkPayload(HTTPLIB_BODY_PENDING, "", -1), BodyPending);
}

} // namespace
} // namespace korvane::plugins::webService::test
