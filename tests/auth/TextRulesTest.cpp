/*
 * Checks two validators, which return a reason for the first byte they do not allow or nothing,
 * and the function that escapes text for quoted header parameters. One table sends each text
 * through both validators, so a row shows where they differ: blanks, quotes and backslashes pass
 * the realm rule but not the scope-name rule.
 */
#include <gtest/gtest.h>

#include "auth/TextRules.hpp"

namespace korvane::plugins::webService {
namespace {

constexpr const char* kControl = "control characters and are not allowed";
constexpr const char* kNonAscii = "non-ASCII characters and are not allowed";

struct RuleCase {
    std::string text;
    std::optional<std::string> quotedReason; // realm rule
    std::optional<std::string> tokenReason;  // scope-name rule
};

class TextRulesTest : public testing::TestWithParam<RuleCase> {};

TEST_P(TextRulesTest, ReportsTheFirstOffendingByte) {
    const auto& rule = GetParam();
    EXPECT_EQ(validateQuotedText(rule.text), rule.quotedReason);
    EXPECT_EQ(validateTokenText(rule.text), rule.tokenReason);
}

// The text with a NUL needs its explicit length, as a plain literal would end at "a". In "a b\t"
// the scope-name rule stops at the blank, while the realm rule passes it and stops at the tab.
INSTANTIATE_TEST_SUITE_P(
    Bytes, TextRulesTest,
    testing::Values(RuleCase{"plant-north_1.~!#$%&'()*+,/:;<=>?@[]^`{|}", std::nullopt,
                             std::nullopt},
                    RuleCase{"", std::nullopt, std::nullopt}, RuleCase{"a\tb", kControl, kControl},
                    RuleCase{std::string("a\0b", 3), kControl, kControl},
                    RuleCase{"a\x1f", kControl, kControl}, RuleCase{"a\x7f", kControl, kControl},
                    RuleCase{"caf\xc3\xa9", kNonAscii, kNonAscii},
                    RuleCase{"\x80", kNonAscii, kNonAscii}, RuleCase{"\xff", kNonAscii, kNonAscii},
                    RuleCase{"a b", std::nullopt, "space character (\" \") is not allowed"},
                    RuleCase{"a\"b", std::nullopt, "quote charracter (\"\"\") is not allowed"},
                    RuleCase{"a\\b", std::nullopt, "backshlash character (\"\\\") is not allowed"},
                    // The first offending byte decides, whatever follows it.
                    RuleCase{"a b\t", kControl, "space character (\" \") is not allowed"},
                    RuleCase{"\t ", kControl, kControl}));

TEST(EscapeQuotedText, PutsABackslashBeforeBackslashesAndQuotesOnly) {
    EXPECT_EQ(escapeQuotedText(""), "");
    EXPECT_EQ(escapeQuotedText("plant north"), "plant north");
    EXPECT_EQ(escapeQuotedText(R"(a"b\c)"), R"(a\"b\\c)");
    // Four characters become eight. Escaping quotes first and backslashes in a second pass would
    // double the added backslashes too.
    EXPECT_EQ(escapeQuotedText(R"(""\\)"), R"(\"\"\\\\)");
}

} // namespace
} // namespace korvane::plugins::webService
