/*
 * Checks the JSON encoder by writing small documents and comparing the exact text. Most tests pass
 * a lambda to encode, which runs it on a new Document over a buffer of a few bytes, closes the
 * Document and returns what was collected. Values are written once and in order. Containers end
 * when their object goes out of scope or when an outer one goes on, so the lifetimes of locals and
 * temporaries in the tests decide where brackets close.
 */
#include "utils_json_fixtures.hpp"

#include <korvane/utils/io/memory_input_stream.hpp>
#include <korvane/utils/json/encoder.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using namespace korvane::utils;
using namespace std::chrono_literals;
using json::encoder::Document;
using Format = Document::Format;

// The inner block ends the Document before the output is read. Containers opened by fill are its
// locals, so they are already closed when close is called.
template <class Fill> std::string encode(Fill fill, Format format = Format::compact) {
    korvane::test::SmallBufferOutputStream out;
    {
        Document document(out, format);
        fill(document);
        document.close();
    }
    return out.text();
}

std::string encodeString(std::string_view text) {
    return encode([&](Document& document) { document.value().writeStringView(text); });
}

TEST(JsonEncoder, WritesNestedObjectsAndArraysCompactly) {
    const std::string text = encode([](Document& document) {
        auto object = document.asObject();
        object.addMember("value").writePreformattedNumber("21.5");
        object.addMember("quality").writeStringView("good");
        object.addMember("flags").write(true);
        object.addMember("none").write(json::encoder::null);
        auto list = object.addMember("list").asArray();
        list.addValue().write(false);
        // The object is a temporary that dies at the end of the statement, which writes its
        // closing brace before the next element.
        list.addObject().addMember("a").writeNumber(std::int64_t{-1});
        // An array opened and dropped at once gives [].
        list.addArray();
        list.addValue().writeNumber(0.1);
    });
    EXPECT_EQ(text, R"({"value":21.5,"quality":"good","flags":true,"none":null,)"
                    R"("list":[false,{"a":-1},[],0.1]})");
}

TEST(JsonEncoder, ClosesContainersByScopeAndWhenAnOuterOneGoesOn) {
    EXPECT_EQ(encode([](Document& document) {
                  auto array = document.asArray();
                  for (int i = 0; i < 2; ++i) {
                      // Leaves scope at the end of each pass, so every object is closed before the
                      // next one is added.
                      auto object = array.addObject();
                      object.addMember("i").writeNumber(i);
                  }
              }),
              R"([{"i":0},{"i":1}])");
    // An inner object still open is closed before the outer one takes its next member; a
    // place never written becomes null.
    EXPECT_EQ(encode([](Document& document) {
                  auto outer = document.asObject();
                  auto inner = outer.addMember("inner").asObject();
                  inner.addMember("unwritten");
                  outer.addMember("next").write(true);
                  EXPECT_THROW(inner.addMember("late"), std::logic_error);
              }),
              R"({"inner":{"unwritten":null},"next":true})");
    // The rule for unwritten places holds for the root as well: a document nobody wrote to is
    // null.
    EXPECT_EQ(encode([](Document&) {}), "null");
}

TEST(JsonEncoder, RefusesWritingAPlaceTwice) {
    korvane::test::SmallBufferOutputStream out;
    Document document(out, Format::compact);
    auto value = document.value();
    value.write(true);
    EXPECT_THROW(value.write(false), std::logic_error);
    // The root counts as one place too, so it cannot be asked for a second time.
    EXPECT_THROW(document.value(), std::logic_error);
}

TEST(JsonEncoder, WritesNothingMoreWhileAnExceptionUnwinds) {
    korvane::test::SmallBufferOutputStream out;
    try {
        Document document(out, Format::compact);
        auto array = document.asArray();
        array.addValue().write(true);
        throw std::runtime_error("abandoned");
    } catch (const std::runtime_error&) {
    }
    // Unwinding destroys the array and the Document, but neither adds its usual ending. The text
    // stays visibly cut off and does not become the valid [true].
    EXPECT_EQ(out.text(), "[true");
}

TEST(JsonEncoder, IndentsOnRequest) {
    EXPECT_EQ(encode(
                  [](Document& document) {
                      auto object = document.asObject();
                      // The temporaries close at the end of the statement, so "a" is complete
                      // before "b" begins.
                      object.addMember("a").asArray().addValue().write(true);
                      // An empty container stays {} on one line even when indenting.
                      object.addMember("b").asObject();
                  },
                  Format::indented),
              "{\n    \"a\": [\n        true\n    ],\n    \"b\": {}\n}");
}

TEST(JsonEncoder, EscapesStringsIntoValidJson) {
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"plain / text", R"("plain / text")"},
        {"\"quoted\" \\ back", R"("\"quoted\" \\ back")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        // Each broken sequence becomes one U+FFFD.
        {"a\xFF"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"\xC3", "\"\xEF\xBF\xBD\""},
        {"\xE2\x82"
         "x",
         "\"\xEF\xBF\xBD"
         "x\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        const std::string json = encodeString(c.text);
        EXPECT_EQ(json, c.json);
        // The result always reads back.
        io::MemoryInputStream<char> in(json.data(), json.data() + json.size());
        EXPECT_NO_THROW(korvane::test::walkAll(in)) << json;
    }
}

TEST(JsonEncoder, WritesNumberTokensAsGivenAndRefusesOtherText) {
    for (const char* number : {"0", "-0", "21.5", "1e+20", "-1.5E-7", "18446744073709551615"})
        EXPECT_EQ(encode([&](Document& d) { d.value().writePreformattedNumber(number); }), number);
    // Refused texts include forms other parsers take, such as "nan", "0x10" and a number with a
    // trailing space; the whole text must be one JSON number.
    for (const char* text : {"", "-", "01", "1.", ".5", "1e", "nan", "inf", "1 ", "0x10"}) {
        // A new Document for each text, because asking one for its root again would throw for a
        // different reason.
        korvane::test::SmallBufferOutputStream out;
        Document document(out, Format::compact);
        EXPECT_THROW(document.value().writePreformattedNumber(text), std::invalid_argument) << text;
    }
    EXPECT_EQ(encode([](Document& d) {
                  auto array = d.asArray();
                  // JSON has no token for infinity or NaN, so they are written as null, and the
                  // array keeps its number of elements.
                  array.addValue().writeNumber(std::numeric_limits<double>::infinity());
                  array.addValue().writeNumber(std::numeric_limits<float>::quiet_NaN());
                  array.addValue().writeNumber(std::numeric_limits<std::uint64_t>::max());
              }),
              "[null,null,18446744073709551615]");
}

TEST(JsonEncoder, WritesUuidsAndTimePointsAsStrings) {
    // Given in upper case to show that the output is lower case.
    constexpr core::Uuid id{"367774A9-8AB2-4DB1-BDF7-5B547A653288"};
    EXPECT_EQ(encode([&](Document& d) { d.value().write(id); }),
              R"("367774a9-8ab2-4db1-bdf7-5b547a653288")");

    // Ticks are 100 ns counted from 1970. Divided by 10,000,000 this is 1709553005.1234567 s:
    // 19786 days and 42605 s, or 11:50:05 on 4 March 2024.
    const core::TimePoint time{core::TimeTicks{17'095'530'051'234'567LL}};
    EXPECT_EQ(encode([&](Document& d) { d.value().write(time, 0min); }),
              R"("2024-03-04T11:50:05.1234567Z")");
    // The offset moves the clock reading by 90 minutes to 13:20:05 and is appended as +01:30, so
    // the text still means the same instant.
    EXPECT_EQ(encode([&](Document& d) { d.value().write(time, 90min); }),
              R"("2024-03-04T13:20:05.1234567+01:30")");
}

} // namespace
