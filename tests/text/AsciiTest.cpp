#include "text/Ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvane::text {
namespace {

std::vector<std::string> elements(std::string_view list) {
    std::vector<std::string> all;
    anyListElement(list, [&all](std::string_view element) {
        all.emplace_back(element);
        return false;
    });
    return all;
}

TEST(Ascii, ListElementsAreTrimmedAndEmptyOnesKept) {
    EXPECT_EQ(elements("close"), std::vector<std::string>{"close"});
    EXPECT_EQ(elements(" a ,\tb\t, ,c,"), (std::vector<std::string>{"a", "b", "", "c", ""}));
    EXPECT_EQ(elements(""), std::vector<std::string>{""});
    // The visit that returns true ends the walk.
    int visited = 0;
    EXPECT_TRUE(anyListElement("a, b, c", [&visited](std::string_view e) {
        ++visited;
        return e == "b";
    }));
    EXPECT_EQ(visited, 2);
    EXPECT_FALSE(anyListElement("a, b", [](std::string_view e) { return e == "c"; }));
}

TEST(Ascii, LetterCaseAndClassesIgnoreTheLocale) {
    EXPECT_TRUE(equalIgnoringCase("Content-Type", "content-TYPE"));
    EXPECT_FALSE(equalIgnoringCase("Schl\xC3\xBC", "SCHL\xC3\x9C"));
    EXPECT_TRUE(startsWithIgnoringCase("HTTPS://a", "https://"));
    EXPECT_FALSE(startsWithIgnoringCase("http", "https"));
    EXPECT_EQ(toLower("MAX-Age=5\xC3\x9C"), "max-age=5\xC3\x9C");
    EXPECT_TRUE(isLetter('z') && isLetter('A') && !isLetter('1') && !isLetter('\xC3'));
    EXPECT_TRUE(isDigit('0') && isDigit('9') && !isDigit('a') && !isDigit('\xD9'));
}

} // namespace
} // namespace korvane::text
