#include "text/LogText.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace korvane::text {
namespace {

TEST(LogText, QuotedTextsCannotEndTheirQuotesOrTheLine) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"2024-05", "\"2024-05\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"one\nkey set \"x\" fetched", "\"one\\nkey set \\\"x\\\" fetched\""},
        {"\r\t", "\"\\r\\t\""},
        {std::string("\0\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
        // UTF-8 stays as it is.
        {"Schl\xC3\xBCssel", "\"Schl\xC3\xBCssel\""},
    };
    for (const auto& [text, quoted] : cases) {
        EXPECT_EQ(quotedForLog(text), quoted) << text;
    }
}

TEST(LogText, WholeLinesKeepQuotesAndLoseLineBreaks) {
    EXPECT_EQ(escapedForLog("key set \"a\\b\" fetched"), "key set \"a\\b\" fetched");
    EXPECT_EQ(escapedForLog("one\r\ntwo\x1b"), "one\\r\\ntwo\\x1b");
}

} // namespace
} // namespace korvane::text
