#include "ServerFixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace korvane::plugins::webService::test {
namespace {

using korvane::model::Access;
using korvane::model::ValueType;

class BatchReadTest : public testing::Test {
protected:
    BatchReadTest() {
        fixture.add("/plant/temp", {.type = ValueType::float64, .value = 71.5});
        fixture.add("/plant/line1/press", {.type = ValueType::uint64, .value = std::uint64_t{3}});
        fixture.add("/plant/a+b", {.type = ValueType::string, .value = std::string("plus")});
        fixture.add("/plant/writeOnly", {.access = Access::write});
    }

    // The whole answer: the bytes written, or the refusal's status and message.
    std::string answer(const char* method, std::string uri, std::optional<std::string> query,
                       std::string body = {}) {
        RecordedRequest request(method, std::move(uri), std::move(query), std::move(body));
        try {
            routeRequest(fixture.on(request));
        } catch (const HttpError& error) {
            return error.status + ": " + error.message;
        }
        return request.written;
    }

    ServerFixture fixture;
};

TEST_F(BatchReadTest, BodyAndQueryFormsGiveTheSameAnswer) {
    const std::string query = answer("GET", "/plant/.batch-read", "_=temp+line1/press+a%2Bb+temp");
    EXPECT_THAT(query, testing::EndsWith(R"([{"value":71.5,"quality":"good"},)"
                                         R"({"value":3,"quality":"good"},)"
                                         R"({"value":"plus","quality":"good"},)"
                                         R"({"value":71.5,"quality":"good"}])"));
    EXPECT_EQ(answer("POST", "/plant/.batch-read", std::nullopt,
                     R"(["temp", "line1/press", "a+b", "temp"])"),
              query);
    EXPECT_EQ(answer("POST", "/.batch-read", std::nullopt, R"(["plant/temp", "plant/line1/press",
        "plant/a+b", "plant/temp"])"),
              query);
    EXPECT_EQ(answer("POST", "/plant/.batch-read", std::nullopt, "[]"),
              answer("GET", "/plant/.batch-read", "_="));
    EXPECT_THAT(answer("POST", "/plant/.batch-read", std::nullopt, "[]"),
                testing::EndsWith("\r\n[]"));
}

// A HEAD names its batch as a GET does, in the query, and gets the head of that GET's answer
// without its length.
TEST_F(BatchReadTest, HeadIsResolvedAsTheGet) {
    EXPECT_EQ(answer("HEAD", "/plant/.batch-read", "_=temp+a%2Bb"),
              "HTTP/1.1 200 OK\r\nCache-Control: private, no-cache, max-age=0\r\n"
              "Content-Type: application/json\r\n\r\n");
    EXPECT_EQ(answer("HEAD", "/plant/.batch-read", "_=temp+nothing"),
              "422 Unprocessable Content: /plant/nothing: unknown endpoint");
    EXPECT_EQ(answer("HEAD", "/plant/.batch-read", std::nullopt, R"(["temp"])"),
              "400 Bad Request: missing query parameters");
}

TEST_F(BatchReadTest, RefusalsOfTheBodyForm) {
    struct Case {
        std::string uri;
        std::string body;
        std::string answer; // or its start when it ends in "..."
    };
    const Case cases[] = {
        {"/plant/.batch-read", R"(["temp", "/temp"])",
         "400 Bad Request: line 1: endpoint path must not start or end with a slash (\"/\")"},
        {"/plant/.batch-read", "[\n\"temp/\"]",
         "400 Bad Request: line 2: endpoint path must not start or end with a slash (\"/\")"},
        {"/plant/.batch-read", R"(["temp", ""])", "400 Bad Request: line 1: empty endpoint path"},
        {"/plant/.batch-read", R"(["temp", 5])", "400 Bad Request: line 1: ..."},
        {"/plant/.batch-read", R"({"temp": 1})", "400 Bad Request: line 1: ..."},
        {"/plant/.batch-read", "", "400 Bad Request: line 1: ..."},
        // Every item is checked before the first lookup.
        {"/plant/.batch-read", R"(["nothing", "/temp"])",
         "400 Bad Request: line 1: endpoint path must not start or end with a slash (\"/\")"},
        {"/plant/.batch-read", R"(["temp", "nothing"])",
         "422 Unprocessable Content: /plant/nothing: unknown endpoint"},
        {"/plant/.batch-read", R"(["a%2Bb"])",
         "422 Unprocessable Content: /plant/a%2Bb: unknown endpoint"},
        {"/plant/.batch-read", R"(["writeOnly"])",
         "422 Unprocessable Content: /plant/writeOnly: endpoint does not support reading"},
        {"/elsewhere/.batch-read", "[]", "404 Not Found: unknown endpoint"},
    };
    for (const Case& c : cases) {
        const std::string result = answer("POST", c.uri, std::nullopt, c.body);
        if (c.answer.ends_with("...")) {
            EXPECT_THAT(result, testing::StartsWith(c.answer.substr(0, c.answer.size() - 3)))
                << c.body;
        } else {
            EXPECT_EQ(result, c.answer) << c.body;
        }
    }
}

// A batch may name at most 100000 endpoints, in either form; the count is checked while the
// list is parsed, so a longer list is refused before its later items are looked at.
TEST_F(BatchReadTest, NamesAtMostOneHundredThousandEndpoints) {
    const auto query = [](std::size_t items) {
        std::string list = "_=temp";
        for (std::size_t i = 1; i < items; ++i) {
            list += "+temp";
        }
        return list;
    };
    const auto body = [](std::size_t items, std::string_view tail) {
        std::string list = "[";
        for (std::size_t i = 0; i < items; ++i) {
            list += "\"temp\",";
        }
        return list.append(tail);
    };
    const std::string refusal = "413 Payload Too Large: batch names more than 100000 endpoints";
    EXPECT_THAT(answer("GET", "/plant/.batch-read", query(100'000)),
                testing::StartsWith("HTTP/1.1 200 OK"));
    EXPECT_EQ(answer("GET", "/plant/.batch-read", query(100'001)), refusal);
    EXPECT_THAT(answer("POST", "/plant/.batch-read", std::nullopt, body(99'999, R"("temp"])")),
                testing::StartsWith("HTTP/1.1 200 OK"));
    // Neither the unknown endpoint nor the malformed item after the limit is reached.
    EXPECT_EQ(
        answer("POST", "/plant/.batch-read", std::nullopt, body(100'000, R"("nothing", 5, "/x"])")),
        refusal);
}

// A batch whose answer would pass 64 MiB is refused once it gets there; a single read of the
// same element is not limited.
TEST_F(BatchReadTest, AnswerOfAtMost64MiB) {
    fixture.add("/plant/big", {.type = ValueType::string, .value = std::string(16 << 20, 'x')});
    EXPECT_EQ(answer("GET", "/plant/.batch-read", "_=big+big+big+big"),
              "422 Unprocessable Content: batch answer would be larger than 67108864 bytes");
    EXPECT_THAT(answer("GET", "/plant/big", std::nullopt), testing::StartsWith("HTTP/1.1 200 OK"));
}

} // namespace
} // namespace korvane::plugins::webService::test
