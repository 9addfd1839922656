/*
 * Checks the JSON decoder as a forward-only reader: text goes into a stream, a Document reads from
 * it, and members and elements are taken in document order as the walk moves on. Some tests hold
 * the Document themselves, while the broad ones go through walkAll, which turns a whole text into
 * one comparable string and then calls finish. Errors are checked by type, message and place.
 * Stream, Document, iterators and values work on one position in the input, so the text and the
 * stream must outlive them and the order of calls inside a test matters.
 */
#include "utils_json_fixtures.hpp"

#include <korvane/utils/io/memory_input_stream.hpp>
#include <korvane/utils/json/decoder.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace korvane::utils;
using json::decoder::Document;
using json::decoder::Value;

// Hands over only a begin and an end pointer, so the caller keeps the characters alive while the
// stream is in use. No name is passed, which is why located messages over this stream start with
// "in-memory data".
io::MemoryInputStream<char> memory(std::string_view text) {
    return io::MemoryInputStream<char>(text.data(), text.data() + text.size());
}

// Mixes the ways a caller can leave a value behind: untouched, read in full, opened without
// iterating, or read only in part. After each of them the next step of the loop has to land on the
// following member.
TEST(JsonDecoder, WalksMembersInDocumentOrderAndSkipsWhatIsNotRead) {
    const std::string text = R"({
        "skipped": {"deep": [1, {"x": "y"}, [true, null]], "more": -1.5e3},
        "a": 1,
        "partial": [10, 20, [30]],
        "b": "two",
        "unopened": {"p": 1},
        "unread": [1, 2],
        "c": null
    })";
    auto in = memory(text);
    Document document(in);
    std::vector<std::string> names;
    std::vector<std::string> values;
    for (auto& member : document.readAsObject()) {
        names.emplace_back(member.name);
        // No branch handles "skipped" and "unread", so their text is passed over when the loop
        // advances.
        if (member.name == "a")
            values.emplace_back(member.value.parseNumberString());
        else if (member.name == "partial")
            values.emplace_back((*member.value.asArray().begin()).parseNumberString());
        else if (member.name == "b")
            values.push_back(member.value.asString());
        else if (member.name == "unopened")
            member.value.asObject();
        else if (member.name == "c")
            member.value.asNull();
    }
    document.finish();
    EXPECT_EQ(names, (std::vector<std::string>{"skipped", "a", "partial", "b", "unopened", "unread",
                                               "c"}));
    // "partial" gives only 10: its iterator is dropped after the first element, and the outer loop
    // steps over 20 and [30].
    EXPECT_EQ(values, (std::vector<std::string>{"1", "10", "two"}));
}

TEST(JsonDecoder, ReportsTypesAndLocationsOfValues) {
    auto in = memory("[null, true, 1, \"s\",\n  [], {}]");
    Document document(in);
    std::vector<Value::Type> types;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> places;
    // The elements are asked for type and place but not read, so neither question may use up the
    // value.
    for (auto& element : document.readAsArray()) {
        types.push_back(element.getType());
        places.emplace_back(element.location().line, element.location().column);
    }
    using T = Value::Type;
    EXPECT_EQ(types,
              (std::vector<T>{T::null, T::boolean, T::number, T::string, T::array, T::object}));
    // Lines and columns count from 1 and the column restarts after a line break. The empty array
    // follows two spaces on the second line, hence {2, 3}.
    EXPECT_EQ(places, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                          {1, 2}, {1, 8}, {1, 14}, {1, 17}, {2, 3}, {2, 7}}));
}

TEST(JsonDecoder, WalksTheSameOverStreamsThatRefillInSmallPieces) {
    // Starts with a UTF-8 byte order mark and ends with a space, both of which the decoder has to
    // accept. In between are escapes, a surrogate pair, multi-byte characters and a long string,
    // which small refills cut in the middle.
    const std::string text =
        "\xEF\xBB\xBF"
        R"( {"name with \"escapes\"": {"inner": ["x\u00e9\ud83d\ude00", 12345.678e-9,
                             true, false, null, "long string value spanning many refills"]},
                             "n": -0, "e": "", "caf\u00e9": "\u00fc\u20ac\ud800", "deep": [[[[{}]]]],
                             "utf8": )"
        "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"} ";
    auto whole = memory(text);
    const std::string expected = korvane::test::walkAll(whole);
    // walk prints a member name twice, once copied before its value is read and once viewed
    // afterwards. Finding both forms shows that reading the nested array left the name intact.
    EXPECT_NE(expected.find("\"inner\"=inner"), std::string::npos);
    // With one byte per refill every escape, number and multi-byte character is split; the other
    // sizes move the cuts to different places.
    for (std::size_t chunk : {1, 2, 3, 5, 64}) {
        korvane::test::ChunkedInputStream in(text, chunk);
        EXPECT_EQ(korvane::test::walkAll(in), expected) << "chunk size " << chunk;
    }
}

TEST(JsonDecoder, DecodesEscapesAndReplacesUnpairedSurrogates) {
    const struct {
        const char* json;
        std::string expected;
    } cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("a\ud800b")", "a\xEF\xBF\xBD"
                          "b"},
        {R"("\udc00")", "\xEF\xBF\xBD"},
        {R"("\ud800\u0041")", "\xEF\xBF\xBD"
                              "A"},
        {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
    };
    for (const auto& c : cases) {
        auto in = memory(c.json);
        Document document(in);
        EXPECT_EQ(document.read().asString(), c.expected) << c.json;
    }
}

TEST(JsonDecoder, GivesStringsByteByByte) {
    auto in = memory(R"(["a\u00e9"])");
    Document document(in);
    auto string = (*document.readAsArray().begin()).asStringStream();
    std::vector<int> bytes;
    for (int byte = string.next(); byte != -1; byte = string.next())
        bytes.push_back(byte);
    EXPECT_EQ(bytes, (std::vector<int>{'a', 0xC3, 0xA9}));
    // Asking again after the end must keep giving -1 and not read on into the closing bracket.
    EXPECT_EQ(string.next(), -1);
}

// The place is where the error is reported, not always where reading stopped: a bad literal,
// escape or UTF-8 sequence is placed at its first byte, an unexpected character at itself, and an
// early end one column past the last character. So "[tru]" gives column 2, and an unfinished "[1"
// gives column 3.
struct SyntaxCase {
    std::string json;
    std::string message;
    std::uint32_t line;
    std::uint32_t column;
};

TEST(JsonDecoder, RefusesEverySyntaxErrorWithItsPlace) {
    const SyntaxCase cases[] = {
        {"", "unexpected end of input, expected a value", 1, 1},
        {"  \n \n ", "unexpected end of input, expected a value", 3, 2},
        {"{", "unexpected end of input, expected a member name or '}'", 1, 2},
        {"{\"a\" 1}", "unexpected character '1', expected ':'", 1, 6},
        {"{\"a\":}", "unexpected character '}', expected a value", 1, 6},
        {"{\"a\":1,}", "unexpected character '}', expected a member name", 1, 8},
        {"{\"a\":1 \"b\":2}", "unexpected character '\"', expected ',' or '}'", 1, 8},
        {"{a:1}", "unexpected character 'a', expected a member name or '}'", 1, 2},
        {"[1,]", "unexpected character ']', expected a value", 1, 4},
        {"[1 2]", "unexpected character '2', expected ',' or ']'", 1, 4},
        {"[1", "unexpected end of input, expected ',' or ']'", 1, 3},
        {"[\x01]", "unexpected byte 0x01, expected a value", 1, 2},
        {"[+1]", "unexpected character '+', expected a value", 1, 2},
        {"[.5]", "unexpected character '.', expected a value", 1, 2},
        {"[NaN]", "unexpected character 'N', expected a value", 1, 2},
        {"[01]", "leading zero in a number", 1, 3},
        {"[-]", "unexpected character ']', expected a digit", 1, 3},
        {"[1.]", "unexpected character ']', expected a digit after the decimal point", 1, 4},
        {"[1e+]", "unexpected character ']', expected a digit in the exponent", 1, 5},
        {"[tru]", "invalid literal, expected true, false or null", 1, 2},
        {"[nul", "invalid literal, expected true, false or null", 1, 2},
        {"[\"a\tb\"]", "control character in a string, it must be escaped", 1, 4},
        {"[\"a\nb\"]", "control character in a string, it must be escaped", 1, 4},
        {"[\"\\x\"]", "invalid escape sequence in a string", 1, 3},
        {"[\"\\u12G4\"]", "invalid \\u escape, expected four hexadecimal digits", 1, 3},
        {"[\"\\u12\"]", "invalid \\u escape, expected four hexadecimal digits", 1, 3},
        {"[\"abc", "unexpected end of input, expected '\"' to end the string", 1, 6},
        {"[\"\xC3\"]", "invalid UTF-8 in a string", 1, 3},
        {"[\"\xC0\xAF\"]", "invalid UTF-8 in a string", 1, 3},
        {"[\"\xED\xA0\x80\"]", "invalid UTF-8 in a string", 1, 3},
        {"[\"\xF4\x90\x80\x80\"]", "invalid UTF-8 in a string", 1, 3},
        {"[\"\xFF\"]", "invalid UTF-8 in a string", 1, 3},
        {"{\"a\": [1,\n  2,,\n  3]}", "unexpected character ',', expected a value", 2, 5},
        {"{\"a\": 1} x", "unexpected text after the JSON value", 1, 10},
        {"1 2", "unexpected text after the JSON value", 1, 3},
    };
    for (const auto& c : cases) {
        // Chunk 0 stands for the stream that holds the whole text; chunk 1 refills byte by byte.
        // Message, line and column must be the same for both.
        for (std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
            auto whole = memory(c.json);
            korvane::test::ChunkedInputStream pieces(c.json, chunk);
            // The cast gives the conditional a common base type. The two streams are unrelated
            // derived classes, so without it the expression would not compile.
            io::InputStream<char>& in =
                chunk == 0 ? static_cast<io::InputStream<char>&>(whole) : pieces;
            try {
                korvane::test::walkAll(in);
                // ADD_FAILURE does not leave the test, so the remaining cases still run after a
                // wrongly accepted text.
                ADD_FAILURE() << "accepted: " << c.json;
            } catch (const json::decoder::Exception& error) {
                EXPECT_EQ(error.message(), c.message) << c.json;
                EXPECT_EQ(error.location().line, c.line) << c.json;
                EXPECT_EQ(error.location().column, c.column) << c.json;
                // message() holds the bare reason, while what() puts the stream's description and
                // the line in front, so the full text differs between the two streams.
                EXPECT_EQ(std::string(error.what()), std::string(in.description()) + " (line " +
                                                         std::to_string(c.line) +
                                                         "): " + c.message);
            }
        }
    }
}

TEST(JsonDecoder, ChecksValuesThatItSkips) {
    auto in = memory(R"({"skipped": [1, {"x": 01}], "a": 1})");
    Document document(in);
    auto object = document.readAsObject();
    auto it = object.begin();
    // Moving past "skipped" has to parse its value, so the leading zero in 01 is reported here
    // although nobody asked for that number.
    EXPECT_THROW(++it, std::runtime_error);
}

TEST(JsonDecoder, StartsCountingLinesAtTheGivenLine) {
    auto in = memory("\n\n x");
    Document document(in, 40);
    try {
        document.read();
        FAIL();
    } catch (const json::decoder::Exception& error) {
        // Counting starts at 40 and two line breaks precede the x, which gives 42. The offset
        // ignores the starting line and counts from 0, so the x is at 3.
        EXPECT_EQ(error.location().line, 42u);
        EXPECT_EQ(error.location().offset, 3u);
    }
}

TEST(JsonDecoder, ReadsNumbersUpToThe64BitLimits) {
    const auto number = [](const char* text) {
        // Static, because the returned stream points into it after the lambda has ended. Each call
        // overwrites the text, so one stream must be finished with before the next is made.
        static std::string storage;
        storage = text;
        return memory(storage);
    };
    const auto asInt = [&](const char* text) {
        auto in = number(text);
        Document document(in);
        return document.read().asNumber<std::int64_t>();
    };
    const auto asUint = [&](const char* text) {
        auto in = number(text);
        Document document(in);
        return document.read().asNumber<std::uint64_t>();
    };
    const auto asDouble = [&](const char* text) {
        auto in = number(text);
        Document document(in);
        return document.read().asNumber<double>();
    };
    EXPECT_EQ(asInt("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(asInt("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(asUint("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(asInt("-0"), 0);
    EXPECT_EQ(asDouble("-1.25e-3"), -0.00125);
    EXPECT_EQ(asDouble("1.7976931348623157e308"), std::numeric_limits<double>::max());
    // The first two lie one beyond the signed limits. "1.5" and "1e2" are refused for their form:
    // an integer target takes no fraction or exponent, even where the value, here 100, is whole.
    for (const char* text : {"9223372036854775808", "-9223372036854775809", "1.5", "1e2"})
        EXPECT_THROW(asInt(text), std::out_of_range) << text;
    for (const char* text : {"18446744073709551616", "-1"})
        EXPECT_THROW(asUint(text), std::out_of_range) << text;
    // A value too large for a double is an error and does not turn into infinity.
    EXPECT_THROW(asDouble("1e999"), std::out_of_range);

    auto in = memory("[-0.0e+00, 99999999999999999999999]");
    Document document(in);
    std::vector<std::string> texts;
    // parseNumberString gives the token as written, so the sign and exponent digits of -0.0e+00
    // and an integer beyond 64 bits come through unchanged.
    for (auto& element : document.readAsArray())
        texts.emplace_back(element.parseNumberString());
    EXPECT_EQ(texts, (std::vector<std::string>{"-0.0e+00", "99999999999999999999999"}));
}

TEST(JsonDecoder, RaisesLocatedTypeAndRangeErrors) {
    auto in = memory("{\"port\": \"80\",\n \"max\": 70000}");
    Document document(in);
    auto object = document.readAsObject();
    auto it = object.begin();
    try {
        // A quoted "80" is not converted. The type error is caught as std::invalid_argument and
        // still names the input and the line.
        it->value.asNumber<std::uint16_t>();
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "in-memory data (line 1): expected a number, found a string");
    }
    // The failed read leaves the walk usable: the iterator still steps on to "max".
    ++it;
    try {
        // 70000 is above 65535, the largest std::uint16_t. The reported place is the number
        // itself, column 9 of the second line, not the member name.
        it->value.asNumber<std::uint16_t>();
        FAIL();
    } catch (const json::decoder::Exception& error) {
        EXPECT_EQ(error.message(), "number out of range");
        EXPECT_EQ(error.location().line, 2u);
        EXPECT_EQ(error.location().column, 9u);
    }
}

TEST(JsonDecoder, RefusesNestingBeyondTheLimitWithoutRecursion) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    const std::string atLimit = nested(json::decoder::kMaxDepth);
    auto in = memory(atLimit);
    // Nested empty arrays print exactly as they were written, so the input doubles as the expected
    // output.
    EXPECT_EQ(korvane::test::walkAll(in), atLimit);

    // One level over the limit checks the boundary. A million levels would exhaust the stack if
    // the decoder made a call for each of them.
    for (std::size_t depth : {std::size_t{json::decoder::kMaxDepth + 1}, std::size_t{1000000}}) {
        const std::string tooDeep = nested(depth);
        auto deep = memory(tooDeep);
        Document document(deep);
        try {
            // Nothing was read before, so finish has to pass over the whole value itself, and the
            // depth limit must hold there too.
            document.finish();
            FAIL();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "in-memory data (line 1): nesting deeper than 256 levels");
        }
    }
}

// An error type of the caller's own with an extra field, used to see that adding a location loses
// neither the type nor the status.
struct RequestRefused : std::runtime_error {
    RequestRefused(int status, const std::string& message)
        : std::runtime_error(message), status(status) {}
    int status;
};

TEST(JsonDecoder, LocatedErrorsAreCaughtAsEitherBase) {
    auto in = memory("{\"bad\": 1}");
    Document document(in);
    auto object = document.readAsObject();
    auto it = object.begin();
    // Throws the same error anew for each handler below, with the place of the member name, whose
    // opening quote is in column 2.
    const auto raise = [&] {
        json::decoder::throwWithLocation(it->name.location(), RequestRefused(422, "unsupported"));
    };
    try {
        raise();
    } catch (const RequestRefused& error) {
        EXPECT_EQ(error.status, 422);
        EXPECT_STREQ(error.what(), "in-memory data (line 1): unsupported");
    }
    // A handler for std::exception matches only if that base is unambiguous in the thrown object,
    // so an error type joined from two separate exception bases would slip past it.
    try {
        raise();
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "in-memory data (line 1): unsupported");
    }
    try {
        raise();
    } catch (const json::decoder::Exception& error) {
        EXPECT_EQ(error.location().column, 2u);
        EXPECT_EQ(error.message(), "unsupported");
    }
    // Without a place the error goes out as it is.
    try {
        // The handler for Exception comes first, so an error that had been given a location after
        // all would end in FAIL.
        json::decoder::throwWithLocation(json::decoder::Location{}, std::runtime_error("no place"));
    } catch (const json::decoder::Exception&) {
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no place");
    }
}

// The text and the stream are local to the try block and are destroyed before the handler runs, so
// the exception has to hold its message and the name "body" itself.
TEST(JsonDecoder, ExceptionsKeepTheirTextAfterTheInputIsGone) {
    std::string error;
    try {
        std::string text = "[1, x]";
        auto in = io::MemoryInputStream<char>(text.data(), text.data() + text.size(), "body");
        korvane::test::walkAll(in);
    } catch (const json::decoder::Exception& caught) {
        const json::decoder::Exception copy = caught;
        error = std::string(copy.what()) + " / " + std::string(copy.location().description);
    }
    EXPECT_EQ(error, "body (line 1): unexpected character 'x', expected a value / body");
}

TEST(JsonDecoder, RefusesReadingAValueTwiceOrAfterTheWalkMovedOn) {
    auto in = memory(R"({"a": "x", "b": {"c": 1}, "d": 2})");
    Document document(in);
    auto object = document.readAsObject();
    auto it = object.begin();
    // A copy of the value refers to the same place in the input, and reading it once uses that
    // place up.
    const Value a = it->value;
    EXPECT_EQ(a.asString(), "x");
    EXPECT_THROW(a.asString(), std::logic_error);
    ++it;
    // Opened but not iterated. The next ++it passes over the rest of "b", after which inner has
    // nothing left to walk and refuses to begin.
    auto inner = it->value.asObject();
    ++it;
    EXPECT_THROW(inner.begin(), std::logic_error);
    EXPECT_THROW(object.begin(), std::logic_error);
    // The refused calls above did not move the position, so "d" can still be read.
    EXPECT_EQ(it->value.asNumber<int>(), 2);
    // readAsObject has already taken the one value of the document, so a second read is refused.
    EXPECT_THROW(document.read(), std::logic_error);
}

} // namespace
