/*
 * Builds tokens from JSON text and checks how decoded_jwt splits and decodes them and hands out
 * their claims. The constructor does the strict work: it throws on a wrong shape, encoding or
 * JSON, and on any "crit" header. The type of a single claim is judged later, when an accessor
 * asks for it. No signature is verified here, so the signature part may be any bytes.
 */
#include "jwt/DecodedJwt.hpp"

#include <gtest/gtest.h>

#include "jwt/Base64.hpp"
#include "jwt/Errors.hpp"

namespace jwt {
namespace {

using token = decoded_jwt<traits::kazuho_picojson>;

std::string part(const std::string& json) {
    return base64::encode_url(json);
}

TEST(DecodedJwt, SplitsPartsAndReadsClaims) {
    const std::string header = part(R"({"alg":"RS256","kid":"k1","typ":"JWT"})");
    // The "exp" value is 2^53 + 1, which a double would round to 9007199254740992, so an integer
    // that passed through floating point would be caught.
    const std::string payload =
        part(R"({"exp":9007199254740993,"aud":"plant","f":1.5,"n":1e3,"roles":["a"]})");
    const std::string text = header + "." + payload + "." + part("sig");
    const token t(text);

    EXPECT_EQ(t.get_token(), text);
    EXPECT_EQ(t.get_header_base64(), header);
    EXPECT_EQ(t.get_payload_base64(), payload);
    EXPECT_EQ(t.get_signing_input(), header + "." + payload);
    EXPECT_EQ(t.get_signature(), "sig");
    EXPECT_EQ(t.get_algorithm(), "RS256");
    EXPECT_EQ(t.get_key_id(), "k1");
    // Integers keep all 64 bits; numbers with a fraction or exponent are no integers.
    EXPECT_EQ(t.get_payload_claim("exp").as_integer(), 9007199254740993);
    EXPECT_EQ(t.get_payload_claim("exp").get_type(), json::type::integer);
    // The value does not matter, just the spelling: 1e3 is whole, yet it is refused as an integer
    // and readable as a number.
    EXPECT_THROW(t.get_payload_claim("f").as_integer(), std::bad_cast);
    EXPECT_THROW(t.get_payload_claim("n").as_integer(), std::bad_cast);
    EXPECT_EQ(t.get_payload_claim("n").as_number(), 1000.0);
    EXPECT_EQ(t.get_payload_json().at("aud").to_str(), "plant");
    EXPECT_EQ(t.get_payload_claim("roles").as_array().size(), 1u);
    EXPECT_TRUE(t.has_payload_claim("aud"));
    EXPECT_FALSE(t.has_header_claim("aud"));
    try {
        t.get_payload_claim("aud").as_integer();
        ADD_FAILURE();
    } catch (const std::bad_cast& e) {
        EXPECT_STREQ(e.what(), "bad cast");
    }
    try {
        t.get_payload_claim("iss");
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "claim not found");
    }
}

TEST(DecodedJwt, HeaderAlgAndKidMustBeStrings) {
    // A wrongly typed "alg" does not stop construction; it surfaces when get_algorithm is called.
    // The final dot is required even when the signature after it is empty.
    const token noKid(part(R"({"alg":5})") + "." + part("{}") + ".");
    EXPECT_THROW(noKid.get_key_id(), error::claim_not_present_exception);
    EXPECT_THROW(noKid.get_algorithm(), std::bad_cast);
    EXPECT_EQ(noKid.get_signature(), "");
}

TEST(DecodedJwt, MalformedTokensAreRefused) {
    const std::string obj = part("{}");
    // Two dots are needed, so one part or two are refused before decoding. A third dot counts as
    // part of the signature and fails there as a character outside the alphabet. An empty header
    // decodes to an empty string, which is not JSON. Valid JSON that is not an object gives "bad
    // cast" instead.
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
            token t(text);
            ADD_FAILURE() << text << " accepted";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), message) << text;
        }
    }
}

} // namespace
} // namespace jwt
