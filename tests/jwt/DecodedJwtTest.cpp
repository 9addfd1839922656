/*
 * Pins how decoded_jwt takes a token apart and the exact text of each failure. Tokens are
 * assembled by hand from encoded parts, so broken ones are easy to make and no key is needed;
 * signatures are decoded here but not verified. Faults in the token's structure make the
 * constructor throw, whereas a missing or wrongly typed "alg" or "kid" shows only when its getter
 * is called.
 */
#include "jwt/DecodedJwt.hpp"

#include <cstdint>

#include <gtest/gtest.h>

#include "TestKeys.hpp"
#include "jwt/Base64.hpp"
#include "jwt/Errors.hpp"

namespace jwt {
namespace {

// Also encodes text that is not JSON, such as a signature or deliberately broken input.
std::string part(const std::string& json) {
    return base64::encode_url(json);
}

TEST(DecodedJwt, SplitsPartsAndReadsClaims) {
    const std::string header = part(R"({"alg":"RS256","kid":"k1","typ":"JWT"})");
    // 9007199254740993 is 2^53 + 1, the first integer a double cannot hold; read through a double
    // it would come back as 9007199254740992.
    const std::string payload =
        part(R"({"exp":9007199254740993,"aud":"plant","f":1.5,"n":1e3,"roles":["a"]})");
    const std::string text = header + "." + payload + "." + part("sig");
    const decoded_jwt t(text);
    const picojson::object& claims = t.get_payload_json();

    EXPECT_EQ(t.get_token(), text);
    // The signature covers the encoded characters as received, so this must be the original text
    // up to the second dot, not JSON written out anew.
    EXPECT_EQ(t.get_signing_input(), header + "." + payload);
    EXPECT_EQ(t.get_signature(), "sig");
    EXPECT_EQ(t.get_algorithm(), "RS256");
    EXPECT_EQ(t.get_key_id(), "k1");
    // The payload holds its own members and none of the header's.
    EXPECT_EQ(claims.size(), 5u);
    EXPECT_EQ(claims.count("aud"), 1u);
    EXPECT_EQ(claims.count("alg"), 0u);
    EXPECT_EQ(claims.count("kid"), 0u);
    // Integers keep all 64 bits; numbers with a fraction or exponent are no integers.
    EXPECT_TRUE(claims.at("exp").is<std::int64_t>());
    EXPECT_EQ(claims.at("exp").get<std::int64_t>(), 9007199254740993);
    EXPECT_FALSE(claims.at("f").is<std::int64_t>());
    // 1e3 is a whole number, yet its exponent makes it a double.
    EXPECT_FALSE(claims.at("n").is<std::int64_t>());
    EXPECT_EQ(claims.at("n").get<double>(), 1000.0);
    EXPECT_EQ(claims.at("aud").to_str(), "plant");
    EXPECT_EQ(claims.at("roles").get<picojson::array>().size(), 1u);
}

// The messages go out unchanged in the verification's refusals.
TEST(DecodedJwt, HeaderAlgAndKidMustBeStrings) {
    // The final dot with nothing after it is an empty signature, which the constructor accepts.
    const decoded_jwt noKid(part(R"({"alg":5})") + "." + part("{}") + ".");
    EXPECT_THROW(noKid.get_key_id(), error::claim_not_present_exception);
    EXPECT_THROW(noKid.get_algorithm(), std::bad_cast);
    EXPECT_EQ(noKid.get_signature(), "");
    const decoded_jwt numberKid(part(R"({"alg":"RS256","kid":7})") + "." + part("{}") + ".");
    EXPECT_THROW(numberKid.get_key_id(), std::bad_cast);
    // Plain std::bad_cast reads "std::bad_cast" in some standard libraries, so the exact text is
    // checked as well as the type.
    EXPECT_EQ(test::messageOf([&] { numberKid.get_key_id(); }), "bad cast");
    EXPECT_EQ(test::messageOf([&] { noKid.get_key_id(); }), "claim not found");
}

TEST(DecodedJwt, MalformedTokensAreRefused) {
    const std::string obj = part("{}");
    // The messages show which step fails: splitting, base64, JSON, object type, then "crit". Only
    // the first two dots split, so a third one lands in the signature and is outside the alphabet.
    // Five base64 characters leave a lone one that cannot fill a byte. Two characters carry 12
    // bits, one byte and four spare bits, and the spare ones must be zero. An empty "crit" list is
    // refused too.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "invalid token supplied"},
        {obj, "invalid token supplied"},
        {obj + "." + obj, "invalid token supplied"},
        {" " + obj + "." + obj + ".", "Invalid input: not within alphabet"},
        {obj + "." + obj + ". ", "Invalid input: not within alphabet"},
        {obj + "." + obj + ".a.b", "Invalid input: not within alphabet"},
        {obj + "." + obj + ".QUJDR", "Invalid input: incorrect total size"},
        {part("{") + "." + obj + ".", "invalid json"},
        {obj + "." + part("{} x") + ".", "invalid json"},
        {"." + obj + ".", "invalid json"},
        {part("[]") + "." + obj + ".", "bad cast"},
        {obj + "." + part("\"text\"") + ".", "bad cast"},
        // No header extension is understood, so none may be critical.
        {part(R"({"alg":"RS256","crit":["exp"],"exp":1})") + "." + obj + ".",
         "critical header extensions are not supported"},
        {part(R"({"crit":[]})") + "." + obj + ".", "critical header extensions are not supported"},
        // A signature's last character may not carry bits beyond its bytes.
        {obj + "." + obj + ".QR", "Invalid input: unused bits not zero"},
    };
    for (const auto& [text, message] : cases) {
        try {
            decoded_jwt t(text);
            ADD_FAILURE() << text << " accepted";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), message) << text;
        }
    }
}

} // namespace
} // namespace jwt
