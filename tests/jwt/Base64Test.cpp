/*
 * Checks the standard and URL-safe Base64 codecs by round trips, fixed encodings and inputs that
 * must be refused. Both decoders are strict and throw std::runtime_error, whose text tells which
 * rule was broken.
 */
#include "jwt/Base64.hpp"

#include <gtest/gtest.h>

namespace jwt {
namespace {

TEST(Base64, RoundTripsEveryRemainderInBothAlphabets) {
    // The explicit length keeps the zero byte and what follows; without it the string would end
    // after two bytes. Prefixes of 0 to 7 bytes cover the remainders 0, 1 and 2 modulo 3.
    const std::string bytes("\xfb\xff\x00\x3e\x3f\x01\x02", 7);
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        const std::string part = bytes.substr(0, n);
        EXPECT_EQ(base64::decode(base64::encode(part)), part) << n;
        EXPECT_EQ(base64::decode_url(base64::encode_url(part)), part) << n;
    }
    // The 16 bits split into 62, 63 and 60 (the last four bits padded with two zeros), which hits
    // both characters in which the alphabets differ.
    EXPECT_EQ(base64::encode("\xfb\xff"), "+/8=");
    EXPECT_EQ(base64::encode_url("\xfb\xff"), "-_8");
}

TEST(Base64, BadInputIsRefusedWithItsReason) {
    const std::vector<std::pair<std::string, std::string>> standard{
        {"QUJD\nREVG", "Invalid input: not within alphabet"},
        {"-_8=", "Invalid input: not within alphabet"},
        {"QU=D", "Invalid input: not within alphabet"},
        {"QUJ", "Invalid input: incorrect total size"},
        {"QUJDR===", "Invalid input: too much fill"},
    };
    for (const auto& [text, message] : standard) {
        try {
            base64::decode(text);
            ADD_FAILURE() << text << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message) << text;
        }
    }
    // Here "=" is outside the alphabet. Five characters cannot be right, since the one left over
    // carries 6 bits, less than a byte.
    const std::vector<std::pair<std::string, std::string>> url{
        {"+/8", "Invalid input: not within alphabet"},
        {"QUI=", "Invalid input: not within alphabet"},
        {"QUJDR", "Invalid input: incorrect total size"},
        // "QQ" is the one spelling of "A"; "QR" and "QUF" set bits that no byte uses.
        {"QR", "Invalid input: unused bits not zero"},
        {"QUF", "Invalid input: unused bits not zero"},
    };
    EXPECT_EQ(base64::decode_url("QQ"), "A");
    EXPECT_EQ(base64::decode_url("QUI"), "AB");
    for (const auto& [text, message] : url) {
        try {
            base64::decode_url(text);
            ADD_FAILURE() << text << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message) << text;
        }
    }
}

} // namespace
} // namespace jwt
