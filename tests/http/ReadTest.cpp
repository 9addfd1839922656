/*
 * Sends GET requests through routeRequest over a recording connection and compares the recorded
 * bytes, so head, field order and JSON text are all pinned exactly. Successful reads mostly go
 * through get, which routes a new RecordedRequest and lets jsonBody check the head before
 * returning the body. Failing reads are routed by the tests themselves, which expect an exception
 * rather than an answer and in most cases also that no write took place. The tests of
 * StringOutputStream and writeResponse call those directly, without a fixture or routing.
 */
#include "ServerFixture.hpp"

#include "http/HttpError.hpp"
#include "http/HttpStatus.hpp"
#include "http/StringOutputStream.hpp"

#include <korvane/data/error.hpp>
#include <korvane/utils/core/uuid.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

namespace korvane::plugins::webService::test {
namespace {

using korvane::data::Quality;
using korvane::data::Variant;
using korvane::model::ValueType;
using korvane::utils::core::TimePoint;

// Stops just before the digits of the length, the one part of the head that differs between
// answers; jsonBody works out the rest from the body it finds.
constexpr std::string_view kJsonHead = "HTTP/1.1 200 OK\r\n"
                                       "Cache-Control: private, no-cache, max-age=0\r\n"
                                       "Content-Length: ";

// The body of a 200 answer; fails when the head is not the one of a JSON read.
std::string jsonBody(const RecordedRequest& request) {
    EXPECT_EQ(request.writes, 1);
    const std::string& written = request.written;
    EXPECT_EQ(written.substr(0, kJsonHead.size()), kJsonHead) << written;
    const std::size_t end = written.find("\r\n\r\n");
    const std::string body = written.substr(end + 4);
    // Matches everything between the fixed head and the body, so a wrong length or an additional
    // header fails here. For the body "[]" the expected text starts with "2", followed by the
    // content type and the blank line.
    EXPECT_EQ(written.substr(kJsonHead.size(), end + 4 - kJsonHead.size()),
              std::to_string(body.size()) + "\r\nContent-Type: application/json\r\n\r\n");
    return body;
}

// The query is passed apart from the path, without its question mark. Each call makes its own
// request, since jsonBody expects exactly one write on it.
std::string get(const ServerFixture& fixture, std::string uri,
                std::optional<std::string> query = std::nullopt) {
    RecordedRequest request("GET", std::move(uri), std::move(query));
    routeRequest(fixture.on(request));
    return jsonBody(request);
}

struct TypeCase {
    // Becomes part of the test's name, so it must be unique within the suite and hold only letters
    // and digits.
    std::string name;
    Variant value;
    std::string json;
};

class ValueTypeTest : public testing::TestWithParam<TypeCase> {};

// Values are served through an extra attribute, which holds any host value unconverted.
TEST_P(ValueTypeTest, WritesTheValuesJsonForm) {
    ServerFixture fixture({"x"});
    // The endpoint's own value is not set and is expected as false; only "x" varies between cases.
    // It has to be listed in the fixture's constructor as well, because only configured attributes
    // are written.
    fixture.add("/e", {.type = ValueType::boolean, .attributes = {{"x", GetParam().value}}});
    EXPECT_EQ(get(fixture, "/e"),
              R"({"value":false,"quality":"good","x":)" + GetParam().json + "}");
}

constexpr auto kInfinity = std::numeric_limits<double>::infinity();

// Cases sit where a conversion could go wrong. The 64-bit limits need more digits than a double
// holds exactly. 0.1f widened to double would print as 0.10000000149011612, so "0.1" shows that a
// float is formatted as a float. JSON has no infinity or NaN, hence null, and the extreme times
// are expected as null too. U+1F600 needs two UTF-16 units, which must be joined into one
// character, and non-ASCII text is expected unescaped.
INSTANTIATE_TEST_SUITE_P(
    Types, ValueTypeTest,
    testing::Values(
        TypeCase{"True", true, "true"},
        TypeCase{"SmallestInt64", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        TypeCase{"LargestUint64", std::numeric_limits<std::uint64_t>::max(),
                 "18446744073709551615"},
        TypeCase{"Double", 21.5, "21.5"}, TypeCase{"DoubleExponent", 1e300, "1e+300"},
        TypeCase{"DoubleInfinity", -kInfinity, "null"},
        TypeCase{"DoubleNaN", std::numeric_limits<double>::quiet_NaN(), "null"},
        TypeCase{"Float", 0.1f, "0.1"},
        TypeCase{"FloatInfinity", std::numeric_limits<float>::infinity(), "null"},
        TypeCase{"FloatNaN", std::numeric_limits<float>::quiet_NaN(), "null"},
        TypeCase{"Time", TimePoint(std::chrono::seconds(86400) + std::chrono::milliseconds(5)),
                 R"("1970-01-02T00:00:00.005Z")"},
        TypeCase{"LargestTime", TimePoint(TimePoint::duration(INT64_MAX)), "null"},
        TypeCase{"SmallestTime", TimePoint(TimePoint::duration(INT64_MIN)), "null"},
        TypeCase{"Quality", Quality::uncertain, R"("uncertain")"},
        TypeCase{"String", std::string("a\"b\\"), R"("a\"b\\")"},
        TypeCase{"Utf8String", std::u8string(u8"\u00e9\U0001F600"), "\"\u00e9\U0001F600\""},
        TypeCase{"Utf16String", std::u16string(u"x\u00e9\u20ac\U0001F600"),
                 "\"x\u00e9\u20ac\U0001F600\""},
        TypeCase{"Utf32String", std::u32string(U"\u00e9\U0001F600"), "\"\u00e9\U0001F600\""},
        TypeCase{"WideString", std::wstring(L"w\u20ac\U0001F600"), "\"w\u20ac\U0001F600\""},
        TypeCase{"Uuid", *korvane::utils::core::Uuid::parse("367774a9-8ab2-4db1-bdf7-5b547a653288"),
                 R"("367774a9-8ab2-4db1-bdf7-5b547a653288")"}),
    [](const testing::TestParamInfo<TypeCase>& info) { return info.param.name; });

struct UnsupportedCase {
    std::string name;
    Variant value;
};

class UnsupportedTypeTest : public testing::TestWithParam<UnsupportedCase> {};

TEST_P(UnsupportedTypeTest, FailsTheWholeReadBeforeAnythingIsSent) {
    ServerFixture fixture({"x"});
    fixture.add("/e", {.type = ValueType::boolean, .attributes = {{"x", GetParam().value}}});
    RecordedRequest request("GET", "/e", std::nullopt);
    // Handlers are tried in order, so HttpError stands first: if it also matched runtime_error,
    // the second handler would otherwise take it and hide which kind was thrown.
    try {
        routeRequest(fixture.on(request));
        ADD_FAILURE() << "no error";
    } catch (const HttpError&) {
        ADD_FAILURE() << "an HTTP error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "endpoint contains unsupported data type");
    }
    EXPECT_EQ(request.writes, 0);
}

// The integer is given as std::int32_t on purpose: the same number as std::int64_t is a supported
// type. An empty Variant must fail as well instead of being written as null.
INSTANTIATE_TEST_SUITE_P(Types, UnsupportedTypeTest,
                         testing::Values(UnsupportedCase{"Int32", std::int32_t{5}},
                                         UnsupportedCase{"NoValue", Variant{}}),
                         [](const testing::TestParamInfo<UnsupportedCase>& info) {
                             return info.param.name;
                         });

TEST(ReadTest, ExtraAttributesFollowInConfiguredOrderAndMissingOnesAreLeftOut) {
    ServerFixture fixture({"alpha", "unit", "zeta"});
    // Attributes are listed here with "zeta" before "unit", the reverse of the fixture's order, so
    // the expected answer can only come from the configured order. "alpha" is configured but not
    // set on the endpoint, and its key is absent rather than null.
    fixture.add("/a", {.type = ValueType::float64,
                       .value = 71.5,
                       .quality = Quality::bad,
                       .attributes = {{"zeta", true}, {"unit", std::string("degC")}}});
    fixture.add("/b", {.type = ValueType::int64, .value = std::int64_t{-3}});
    EXPECT_EQ(get(fixture, "/a"), R"({"value":71.5,"quality":"bad","unit":"degC","zeta":true})");
    EXPECT_EQ(get(fixture, "/b"), R"({"value":-3,"quality":"good"})");
    // Paths are separated by plus signs and answered in the order asked for. Naming "b" twice
    // gives two entries, so duplicates must not be merged.
    EXPECT_EQ(get(fixture, "/.batch-read", "_=b+a+b"),
              R"([{"value":-3,"quality":"good"},)"
              R"({"value":71.5,"quality":"bad","unit":"degC","zeta":true},)"
              R"({"value":-3,"quality":"good"}])");
    EXPECT_EQ(get(fixture, "/.batch-read", "_="), "[]");
}

struct ReadErrorCase {
    std::string uri;
    std::optional<std::string> query;
    // The expected text up to the error code's own message, which the test appends.
    std::string message;
};

class ReadErrorTest : public testing::TestWithParam<ReadErrorCase> {};

TEST_P(ReadErrorTest, NamesTheAttributeAndInABatchThePath) {
    ServerFixture fixture({"unit"});
    fixture.add("/plant/ok", {.attributes = {{"unit", std::string("degC")}}});
    // Both quality and unit fail here while the expected message names quality, so the failure met
    // first is the one reported. "/plant/ok" comes before it in the batch and reads well, which
    // shows that a late failure still leaves nothing sent.
    fixture.add("/plant/bad",
                {.attributes = {{"unit", std::string("degC")}}, .failReads = {"quality", "unit"}});
    fixture.add("/plant/broken", {.failReads = {"value"}});
    RecordedRequest request("GET", GetParam().uri, GetParam().query);
    try {
        routeRequest(fixture.on(request));
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), korvane::data::Error::ioError);
        EXPECT_EQ(error.what(), GetParam().message + ": " +
                                    make_error_code(korvane::data::Error::ioError).message());
    }
    EXPECT_EQ(request.writes, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ReadErrorTest,
    testing::Values(ReadErrorCase{"/plant/broken", std::nullopt, "value: read error"},
                    ReadErrorCase{"/plant/bad", std::nullopt, "quality: read error"},
                    ReadErrorCase{"/plant/.batch-read", "_=ok+bad",
                                  "/plant/bad#quality: read error"}));

// The answer is made where the kit keeps it: sent from there, and refused when the kit has no
// room for it (the kit then answers 503 itself).
TEST(ReadTest, MakesTheAnswerInTheKitsSpaceAndStopsWhenItHasNoRoom) {
    ServerFixture fixture;
    fixture.add("/e", {.value = 1.5});
    RecordedRequest made("GET", "/e", std::nullopt);
    routeRequest(fixture.on(made));
    EXPECT_EQ(made.written.substr(0, kJsonHead.size()), kJsonHead);
    // The recorded connection frames the head directly before a body lying in its space and cuts
    // the space off after it. The space therefore ends with the whole answer only if the body was
    // made there.
    EXPECT_EQ(made.space.substr(made.space.size() - made.written.size()), made.written);

    RecordedRequest refused("GET", "/e", std::nullopt);
    // Too little for any such answer: the head alone takes 116 bytes, 78 of them before the
    // length.
    refused.answerRoom = 100;
    try {
        routeRequest(fixture.on(refused));
        ADD_FAILURE() << "an answer without room";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.status, httpStatus::kServiceUnavailable);
    }
    EXPECT_EQ(refused.writes, 0);

    // A large text value read from the host counts too, while its answer is made.
    const std::string large(100000, 'x');
    fixture.add("/large", {.type = ValueType::string, .value = large});
    RecordedRequest counted("GET", "/large", std::nullopt);
    EXPECT_EQ(get(fixture, "/large"), R"({"value":")" + large + R"(","quality":"good"})");
    routeRequest(fixture.on(counted));
    // The peak equals the text's size exactly, so the value is counted once, and the count is back
    // at zero when routing returns.
    EXPECT_EQ(counted.mostHeld, large.size());
    EXPECT_EQ(counted.held, 0u);
    RecordedRequest tooLarge("GET", "/large", std::nullopt);
    // One byte short: holding 100000 bytes against a limit of 99999 is refused.
    tooLarge.holdRoom = large.size() - 1;
    EXPECT_THROW(routeRequest(fixture.on(tooLarge)), HttpError);
    EXPECT_EQ(tooLarge.writes, 0);
}

TEST(ReadTest, EndpointWhoseElementHasGoneFailsWithTheHostsError) {
    ServerFixture fixture;
    fixture.add("/gone", {});
    // Cleared only after the endpoint was added, so the request still finds the endpoint but no
    // element behind it.
    fixture.elements.clear();
    RecordedRequest request("GET", "/gone", std::nullopt);
    EXPECT_THROW(routeRequest(fixture.on(request)), std::system_error);
}

// The stream's buffer is the string's tail: small writes fill it, blocks past it are appended,
// and what was written stays in order across every growth, behind the room kept in front.
TEST(StringOutputStreamTest, KeepsEverythingWrittenInOrder) {
    for (const std::size_t headroom : {std::size_t{0}, std::size_t{256}}) {
        SCOPED_TRACE(headroom);
        StringOutputStream stream(headroom);
        EXPECT_EQ(stream.written(), "");
        EXPECT_EQ(stream.description(), "in-memory text string");
        std::string expected;
        for (int round = 0; round < 200; ++round) {
            const char c = static_cast<char>('a' + round % 26);
            stream.put(c);
            expected += c;
            // Block sizes run 0, 37, 74 and so on up to 4995 in round 135, then wrap to 32, mixing
            // empty, small and large writes at changing fill levels.
            const std::string block(static_cast<std::size_t>(round * 37 % 5000), c);
            stream.write(block);
            expected += block;
        }
        EXPECT_EQ(stream.written(), expected);
        EXPECT_EQ(stream.front().size(), headroom);
        // The front room and the text must adjoin in one buffer, or a head could not be placed
        // before the body without copying. Both pointers are taken after the last write, as growth
        // may move the buffer.
        EXPECT_EQ(stream.front().data() + headroom, stream.written().data());
    }
}

// An answer built behind room for its head leaves in one write with the same bytes as one
// without, whether or not the head fits in that room.
TEST(WriteResponseTest, HeadInFrontOfTheBodyGivesTheSameBytes) {
    const std::string_view body = R"({"value":1})";
    const HttpResponse response{.status = "200 OK",
                                .body = body,
                                .contentType = kJsonContentType,
                                .extraHeaders = kCacheControl};
    RecordedRequest copied("GET", "/e", std::nullopt);
    writeResponse(copied.http(), response);
    // Eight bytes cannot hold even the status line, so that round covers a head that does not fit
    // in front.
    for (const std::size_t room : {std::size_t{8}, kResponseHeadroom}) {
        SCOPED_TRACE(room);
        RecordedRequest request("GET", "/e", std::nullopt);
        // The space belongs to the RecordedRequest, so it outlives the Request that the second
        // call to http() replaces.
        char* const space = request.http().answerSpace(room + body.size());
        std::copy(body.begin(), body.end(), space + room);
        HttpResponse inSpace = response;
        inSpace.body = std::string_view(space + room, body.size());
        writeResponse(request.http(), inSpace);
        EXPECT_EQ(request.written, copied.written);
        EXPECT_EQ(request.writes, 1);
    }
}

// Writes up to the limit are taken; one byte more is refused, by a small write or a block.
TEST(StringOutputStreamTest, RefusesToGrowPastItsLimit) {
    for (const std::size_t block : {std::size_t{1}, std::size_t{40}}) {
        SCOPED_TRACE(block);
        // The limit of 100 counts written text only; the 16 bytes of headroom come on top. With a
        // block of 40, 60 and 40 bytes fill it exactly and the third write throws.
        StringOutputStream stream(16, 100);
        stream.write(std::string(100 - block, 'a'));
        stream.write(std::string(block, 'b'));
        EXPECT_THROW(stream.write(std::string(block, 'c')), StringOutputStream::LimitExceeded);
        // A refused write must leave the earlier text unchanged.
        EXPECT_EQ(stream.written(), std::string(100 - block, 'a') + std::string(block, 'b'));
    }
}

} // namespace
} // namespace korvane::plugins::webService::test
