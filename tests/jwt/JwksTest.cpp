/*
 * Checks the reading of a JSON Web Key Set and the conversion of its certificates to PEM. Faults
 * in the document's shape fail the parse, but a key's members are checked only when read, so a set
 * with oddly typed members still loads. Failures are compared by exact message through messageOf,
 * which gives "no error" when nothing is thrown.
 */
#include "jwt/Jwks.hpp"

#include <gtest/gtest.h>

#include "TestKeys.hpp"
#include "jwt/Errors.hpp"
#include "jwt/Keys.hpp"

namespace jwt::test {
namespace {

TEST(Jwks, DocumentShapeErrors) {
    // A missing "keys" member reports "invalid json" although the text parses, while a wrong type
    // reports "bad cast". One entry that is no object refuses the whole set.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"not json", "invalid json"},
        {"\xEF\xBB\xBF{\"keys\":[]}", "invalid json"},
        {"{\"keys\":[]} {}", "invalid json"},
        {"{\"other\":[]}", "invalid json"},
        {"[]", "bad cast"},
        {"{\"keys\":{}}", "bad cast"},
        {"{\"keys\":[{}, 1]}", "bad cast"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(messageOf([&] { parse_jwks(text); }), message) << text;
    }
}

TEST(Jwks, KeysInOrderWithTheirMembers) {
    const jwks set(R"({"other":1,"keys":[
        {"use":"sig","alg":"RS256","kid":"k1","x5c":["MIIB","second"]},
        {"use":5,"alg":7,"kid":["k"],"x5c":"MIIB"},
        {"x5c":[]},
        {"x5c":[5]}]})");
    std::vector<jwk> keys(set.begin(), set.end());
    // Stops the test here on a wrong count, since the lines below index up to keys[3].
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_TRUE(keys[0].has_use());
    EXPECT_EQ(keys[0].get_use(), "sig");
    EXPECT_EQ(keys[0].get_algorithm(), "RS256");
    EXPECT_EQ(keys[0].get_key_id(), "k1");
    // Only the first entry of the "x5c" list is returned.
    EXPECT_EQ(keys[0].get_x5c_key_value(), "MIIB");
    for (const auto& read : std::vector<std::function<void()>>{
             [&] { keys[1].get_use(); }, [&] { keys[1].get_algorithm(); },
             [&] { keys[1].get_key_id(); }, [&] { keys[1].get_x5c_key_value(); },
             [&] { keys[3].get_x5c_key_value(); }}) {
        EXPECT_EQ(messageOf(read), "bad cast");
    }
    EXPECT_FALSE(keys[2].has_use());
    // An empty "x5c" list is treated like an absent member.
    for (const auto& read : std::vector<std::function<void()>>{
             [&] { keys[2].get_use(); }, [&] { keys[2].get_algorithm(); },
             [&] { keys[2].get_key_id(); }, [&] { keys[2].get_x5c_key_value(); }}) {
        EXPECT_EQ(messageOf(read), "claim not found");
    }
}

TEST(Jwks, CertificateBase64ToPem) {
    // The round trip must restore the PEM file byte for byte, line breaks included.
    EXPECT_EQ(helper::convert_base64_der_to_pem(certificateBase64("rsa-a.crt")),
              readData("rsa-a.crt"));
    const std::string line = certificateBase64("rsa-a.crt");
    // Base64 with a line break inside is refused, even at PEM's width of 64. "QUJD" is well-formed
    // base64 but no certificate, so it passes decoding and fails in the later step, as empty input
    // does.
    const std::vector<std::pair<std::string, std::string>> cases{
        {line.substr(0, 64) + "\n" + line.substr(64), "Invalid input: not within alphabet"},
        {line.substr(0, line.size() - 1), "Invalid input: incorrect total size"},
        {"QUJD", "failed to create memory bio"},
        {"", "failed to create memory bio"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(messageOf([&] { helper::convert_base64_der_to_pem(text); }), message) << text;
    }
}

} // namespace
} // namespace jwt::test
