#include "http/BodyReader.hpp"

#include "RecordedRequest.hpp"
#include "ServerFixture.hpp"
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
        RecordedRequest request("POST", "/plant/t", std::nullopt, std::string(100000, 'b'),
                                announced);
        const std::string_view body = readPayload(RequestContext{configuration, request.http()});
        EXPECT_EQ(body.data(), request.bodyBytes.data());
        EXPECT_EQ(body.size(), request.bodyBytes.size());
        EXPECT_EQ(request.bodyTaken, 1);
    }
}

// Decoded, the body is freed before the request goes on.
TEST(BodyReaderTest, BodyIsFreedOnceDecoded) {
    const ServerConfiguration configuration;
    RecordedRequest request("POST", "/plant/t", std::nullopt, R"(["a", "b"])");
    const std::vector<std::string> paths =
        decodePayload(RequestContext{configuration, request.http()}, &parseBatchBody, "/plant/");
    EXPECT_EQ(paths, (std::vector<std::string>{"/plant/a", "/plant/b"}));
    EXPECT_TRUE(request.bodyReleased);
}

TEST(BodyReaderTest, WhatTheKitHandsOverIsJudged) {
    const std::string tenBytes(10, 'x');
    using State = korvane::libhttp::RequestBody::State;
    struct Case {
        const char* name;
        korvane::libhttp::RequestBody::State state;
        std::string_view body;
        long long announced;
        const char* status; // nullptr: the body is taken
        const char* message;
    };
    const Case cases[] = {
        {"announced and whole", State::whole, tenBytes, 10, nullptr, ""},
        {"chunked", State::whole, tenBytes, -1, nullptr, ""},
        {"empty", State::whole, "", 0, nullptr, ""},
        {"shorter than announced", State::whole, tenBytes, 20, "400 Bad Request",
         "actual payload size does not match content length header field"},
        {"the kit has answered", State::gone, "", 10, "400 Bad Request",
         "malformed or truncated payload"},
    };
    for (const Case& c : cases) {
        try {
            const std::string_view body = checkPayload({c.state, c.body}, c.announced);
            EXPECT_EQ(c.status, nullptr) << c.name;
            EXPECT_EQ(body.data(), c.body.data()) << c.name;
        } catch (const HttpError& error) {
            ASSERT_NE(c.status, nullptr) << c.name << ": " << error.message;
            EXPECT_EQ(error.status, c.status) << c.name;
            EXPECT_EQ(error.message, c.message) << c.name;
        }
    }
}

// A body announced as longer than the kit takes is refused on its head, before it travels.
TEST(BodyReaderTest, BodyAnnouncedOverTheLimitIsRefused) {
    constexpr auto kLimit = static_cast<long long>(kMaxPayloadSize);
    EXPECT_NO_THROW(checkAnnouncedLength(kLimit));
    EXPECT_NO_THROW(checkAnnouncedLength(-1));
    const HttpError error = refusalOf([&] { checkAnnouncedLength(kLimit + 1); });
    EXPECT_EQ(error.status, "413 Payload Too Large");
    EXPECT_EQ(error.message, "payload size too large");
}

// A body still on its way is never taken for one: routing on the head never asks for it.
TEST(BodyReaderTest, BodyNotYetReadIsNoBody) {
    using State = korvane::libhttp::RequestBody::State;
    EXPECT_THROW(checkPayload({State::pending}, 100000), std::logic_error);
    EXPECT_THROW(checkPayload({State::pending}, -1), std::logic_error);
}

} // namespace
} // namespace korvane::plugins::webService::test
