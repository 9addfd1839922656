/*
 * Follows a POSTed JSON value from the body text to the host element. The body tests run the
 * decoder alone and compare the typed value, or the status and message of the HttpError it throws.
 * The POST tests send a whole request through routeRequest on a ServerFixture, then look at the
 * answer, the number of writes on the fake connection and the value the element holds afterwards.
 * One rule runs through them: a refused request leaves routeRequest as an exception with nothing
 * written, while a successful one writes exactly once.
 */
#include "ServerFixture.hpp"

#include "http/JsonBody.hpp"

#include <korvane/data/error.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

namespace korvane::plugins::webService::test {
namespace {

using korvane::data::Error;
using korvane::model::ValueType;
using korvane::model::WriteFailure;

// Joins the body decoder to the write parser without a request or an endpoint, so a refusal
// reaches the test directly as a thrown HttpError.
BodyValue decode(std::string_view body) {
    return decodeJsonBody(body, &parseWriteBody);
}

struct BodyCase {
    // Becomes part of the gtest test name, so it must be unique within the suite and hold only
    // letters, digits and underscores.
    std::string name;
    std::string body;
    // The alternative counts as much as the number: an unsigned 21 does not equal a signed 21 or
    // 21.0, so each case spells out its type.
    BodyValue value;
};

class WriteBodyTest : public testing::TestWithParam<BodyCase> {};

TEST_P(WriteBodyTest, GivesTheValueAsTheJsonTextHasIt) {
    EXPECT_TRUE(sameValue(decode(GetParam().body), GetParam().value));
}

INSTANTIATE_TEST_SUITE_P(
    Values, WriteBodyTest,
    testing::Values(
        BodyCase{"True", R"({"value": true})", true},
        BodyCase{"NumberInAString", R"({"value": "21"})", std::string("21")},
        BodyCase{"EscapedString", R"({"value": "a\"\u00e9"})", std::string("a\"\xc3\xa9")},
        BodyCase{"Fraction", R"({"value": 21.5})", 21.5},
        BodyCase{"Unsigned", R"({"value": 21})", std::uint64_t{21}},
        BodyCase{"Signed", R"({"value": -21})", std::int64_t{-21}},
        BodyCase{"Exponent", R"({"value": 2e1})", 20.0},
        BodyCase{"UpperCaseExponent", R"({"value": -5E-1})", -0.5},
        BodyCase{"NegativeZero", R"({"value": -0})", std::int64_t{0}},
        BodyCase{"LargestUnsigned", R"({"value": 18446744073709551615})",
                 std::numeric_limits<std::uint64_t>::max()},
        BodyCase{"SmallestSigned", R"({"value": -9223372036854775808})",
                 std::numeric_limits<std::int64_t>::min()},
        BodyCase{"LargestSignedAsUnsigned", R"({"value": 9223372036854775808})",
                 std::uint64_t{9223372036854775808u}},
        BodyCase{"WhitespaceAfterTheObject", "{\"value\": 1} \r\n\t ", std::uint64_t{1}}),
    [](const testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

struct RefusedBodyCase {
    std::string name;
    std::string body;
    std::string status;
    std::string message; // the whole message, or its start when it ends in "..."
};

class RefusedBodyTest : public testing::TestWithParam<RefusedBodyCase> {};

TEST_P(RefusedBodyTest, AnswersWithStatusAndMessage) {
    // The decoded value is dropped; a body that is accepted by mistake fails the test inside
    // refusalOf.
    const HttpError error = refusalOf([&] { decode(GetParam().body); });
    EXPECT_EQ(error.status, GetParam().status);
    const std::string& message = GetParam().message;
    if (message.ends_with("...")) {
        EXPECT_EQ(error.message.substr(0, message.size() - 3),
                  message.substr(0, message.size() - 3))
            << error.message;
        // Some text must follow the prefix; a bare line number would not pass.
        EXPECT_GT(error.message.size(), message.size() - 3);
    } else {
        EXPECT_EQ(error.message, message);
    }
    EXPECT_EQ(error.extraHeaders, "");
}

// Status 400 covers text that fails as JSON: syntax, numbers out of range, repeated keys and
// trailing text, with the line where the trouble stands. Status 422 covers well-formed JSON of the
// wrong shape, and its messages carry no line. 18446744073709551616 is one above the uint64
// maximum and is refused, not rounded to a double. Keys are case-sensitive, so "Value" is foreign,
// and a foreign key is reported ahead of a missing "value".
INSTANTIATE_TEST_SUITE_P(
    Bodies, RefusedBodyTest,
    testing::Values(
        RefusedBodyCase{"Empty", "", "400 Bad Request", "line 1: ..."},
        RefusedBodyCase{"NotJson", "value=1", "400 Bad Request", "line 1: ..."},
        RefusedBodyCase{"Array", "[1]", "400 Bad Request", "line 1: ..."},
        RefusedBodyCase{"SyntaxErrorOnLine3", "{\n\"value\":\n1 2}", "400 Bad Request",
                        "line 3: ..."},
        RefusedBodyCase{"UnsignedTooLarge", R"({"value": 18446744073709551616})", "400 Bad Request",
                        "line 1: ..."},
        RefusedBodyCase{"SignedTooSmall", R"({"value": -9223372036854775809})", "400 Bad Request",
                        "line 1: ..."},
        RefusedBodyCase{"DoubleTooLarge", "{\n\"value\": 1e999}", "400 Bad Request",
                        "line 2: number out of range"},
        // One JSON value per body: a second one, or any other text after it, is refused.
        RefusedBodyCase{"SecondValue", "{\"value\": 1}\n\n{\"value\": 2}", "400 Bad Request",
                        "line 3: unexpected text after the JSON value"},
        RefusedBodyCase{"TextAfterTheObject", R"({"value": 1} x)", "400 Bad Request",
                        "line 1: unexpected text after the JSON value"},
        RefusedBodyCase{"DuplicateValue", "{\"value\": 1,\n\n\"value\": 2}", "400 Bad Request",
                        "line 3: duplicate \"value\" key in JSON object"},
        RefusedBodyCase{"ForeignKey", R"({"value": 1, "Value": 2})", "422 Unprocessable Content",
                        "unsupported key \"Value\" in JSON object"},
        RefusedBodyCase{"ForeignKeyFirst", R"({"x": {"value": 1}})", "422 Unprocessable Content",
                        "unsupported key \"x\" in JSON object"},
        RefusedBodyCase{"EmptyObject", "{}", "422 Unprocessable Content",
                        "missing \"value\" key in JSON object"},
        RefusedBodyCase{"Null", R"({"value": null})", "422 Unprocessable Content",
                        "unsupported JSON type for \"value\" key (must be Boolean, number, or "
                        "string)"},
        RefusedBodyCase{"ArrayValue", R"({"value": [1]})", "422 Unprocessable Content",
                        "unsupported JSON type for \"value\" key (must be Boolean, number, or "
                        "string)"},
        RefusedBodyCase{"ObjectValue", R"({"value": {}})", "422 Unprocessable Content",
                        "unsupported JSON type for \"value\" key (must be Boolean, number, or "
                        "string)"}),
    [](const testing::TestParamInfo<RefusedBodyCase>& info) { return info.param.name; });

// The decoder's own range error, under the line number.
TEST(WriteBodyRangeTest, KeepsTheDecodersText) {
    try {
        const std::string_view text = "\n\n  18446744073709551616";
        korvane::utils::io::MemoryInputStream<char> stream(text.data(), text.data() + text.size());
        korvane::utils::json::decoder::Document document(stream);
        document.read().throwRangeError();
    } catch (const korvane::utils::json::decoder::Exception& expected) {
        // The expected text is taken from the decoder's exception, so a change of its wording does
        // not break this test, but losing or replacing that text does.
        const HttpError error = refusalOf([] { decode("{\n\n\"value\": 18446744073709551616}"); });
        EXPECT_EQ(error.message, "line 3: " + std::string(expected.message()));
    }
}

// gtest builds a new object for each test, so endpoints and element values never carry over from
// one test to the next.
class PostTest : public testing::Test {
protected:
    // The POST's answer; an HttpError is rendered as its status and message.
    std::string post(const std::string& uri, std::string body) {
        // The nullopt stands for a URI without a query. An empty string would count as a query and
        // be refused, as the last test of the suite shows.
        RecordedRequest request("POST", uri, std::nullopt, std::move(body));
        try {
            routeRequest(fixture.on(request));
        } catch (const HttpError& error) {
            // An error must leave the connection untouched, so that an error answer can still be
            // sent as the first thing on it.
            EXPECT_EQ(request.writes, 0);
            return error.status + ": " + error.message;
        }
        EXPECT_EQ(request.writes, 1);
        return request.written;
    }

    ServerFixture fixture;
};

TEST_F(PostTest, WritesTheValueAndAnswersNoContent) {
    const auto element = fixture.add("/plant/t", {.type = ValueType::float64, .value = 1.5});
    EXPECT_EQ(post("/plant/t", R"({"value": 21})"), "HTTP/1.1 204 No Content\r\n\r\n");
    // The body's 21 decodes as uint64, but the float64 element must hold the double 21.0; an
    // integer left in place would fail this comparison.
    EXPECT_TRUE(sameValue(ServerFixture::valueOf(*element), 21.0));
}

// Each body starts with a usable value of 5, and the faults come after it. The element still
// holding 1.5 at the end shows that the whole body is judged before anything is written.
TEST_F(PostTest, RefusedBodyChangesNothing) {
    const auto element = fixture.add("/plant/t", {.type = ValueType::float64, .value = 1.5});
    EXPECT_EQ(post("/plant/t", R"({"value": 5, "unit": "degC"})"),
              "422 Unprocessable Content: unsupported key \"unit\" in JSON object");
    EXPECT_EQ(post("/plant/t", R"({"value": 5, "value": 6})"),
              "400 Bad Request: line 1: duplicate \"value\" key in JSON object");
    EXPECT_THAT(post("/plant/t", R"({"value": 5)"),
                testing::StartsWith("400 Bad Request: line 1: "));
    EXPECT_TRUE(sameValue(ServerFixture::valueOf(*element), 1.5));
}

struct WriteErrorCase {
    std::string name;
    // Chooses the element's type or makes its writes fail; the bodies themselves all decode
    // without error, so the refusal comes from the write.
    korvane::model::GenericElement::Settings settings;
    std::string body;
    std::string status;
    Error error;
};

// Adds only the parameter interface, because PostTest already derives from testing::Test and
// TestWithParam would bring in a second copy of that base.
class WriteErrorTest : public PostTest, public testing::WithParamInterface<WriteErrorCase> {};

TEST_P(WriteErrorTest, MapsTheHostsVerdict) {
    fixture.add("/e", GetParam().settings);
    // The host's error text follows the status directly, without a line number or other prefix.
    EXPECT_EQ(post("/e", GetParam().body),
              GetParam().status + ": " + make_error_code(GetParam().error).message());
}

// A value that does not suit the element is the client's fault and gives 422: a string for a
// boolean, -1 for a uint64, or text that is no UUID. An element that has gone gives 410 instead.
INSTANTIATE_TEST_SUITE_P(Refusals, WriteErrorTest,
                         testing::Values(WriteErrorCase{"WrongType",
                                                        {.type = ValueType::boolean},
                                                        R"({"value": "x"})",
                                                        "422 Unprocessable Content",
                                                        Error::wrongType},
                                         WriteErrorCase{"OutOfRange",
                                                        {.type = ValueType::uint64},
                                                        R"({"value": -1})",
                                                        "422 Unprocessable Content",
                                                        Error::outOfRange},
                                         WriteErrorCase{"InvalidText",
                                                        {.type = ValueType::uuid},
                                                        R"({"value": "no uuid"})",
                                                        "422 Unprocessable Content",
                                                        Error::invalidText},
                                         WriteErrorCase{"Gone",
                                                        {.failWrites = WriteFailure::gone},
                                                        R"({"value": 1})",
                                                        "410 Gone",
                                                        Error::elementGone}),
                         [](const testing::TestParamInfo<WriteErrorCase>& info) {
                             return info.param.name;
                         });

// An I/O error has no HTTP status of its own here. It must leave routeRequest as a
// std::system_error that keeps the host's code, not as an HttpError.
TEST_F(PostTest, OtherWriteErrorsAreInternal) {
    fixture.add("/e", {.failWrites = WriteFailure::io});
    RecordedRequest request("POST", "/e", std::nullopt, R"({"value": 1})");
    try {
        routeRequest(fixture.on(request));
        ADD_FAILURE() << "no error";
    } catch (const HttpError&) {
        ADD_FAILURE() << "an HTTP error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), Error::ioError);
        // The usual standard libraries build what() from the given text, a colon and the code's
        // message, which yields "write error: " in front.
        EXPECT_EQ(error.what(), "write error: " + make_error_code(Error::ioError).message());
    }
    EXPECT_EQ(request.writes, 0);
}

TEST_F(PostTest, QueryIsRefusedBeforeTheBodyIsRead) {
    fixture.add("/e", {});
    // Covers a write to an element and the batch read, so the order of checks holds for both kinds
    // of POST.
    for (const char* uri : {"/e", "/.batch-read"}) {
        // The empty string is a query that is present but has no content, and even that is
        // refused.
        RecordedRequest request("POST", uri, "", R"({"value": 1})");
        const HttpError error = refusalOf([&] { routeRequest(fixture.on(request)); });
        EXPECT_EQ(error.message, "unsupported query parameters") << uri;
        // Zero proves the order: the query is checked first, and a request that fails there never
        // has its body fetched.
        EXPECT_EQ(request.bodyTaken, 0) << uri;
    }
}

} // namespace
} // namespace korvane::plugins::webService::test
