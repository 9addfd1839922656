/*
 * Tests verifier against tokens that are mostly signed on the spot with the test keys. The
 * verifier matches the header's "alg" against the algorithms allowed to it and only then checks
 * the signature with the match. Results arrive through a std::error_code, except that a token
 * without "alg" throws. Time claims play no part in the verdict.
 */
#include "jwt/Verifier.hpp"

#include <gtest/gtest.h>

#include "TestKeys.hpp"
#include "jwt/Base64.hpp"
#include "jwt/Builder.hpp"

namespace jwt::test {
namespace {

using error::code;

verifier rs256Verifier() {
    verifier v;
    v.allow_algorithm(algorithm::rs256(readData("rsa-a.pub")));
    return v;
}

// The empty first argument is the public key, which signing does not need.
std::string rs256Token(const std::string& claim, picojson::value value) {
    return create()
        .set_type("JWT")
        .set_payload_claim(claim, std::move(value))
        .sign(algorithm::rs256("", readData("rsa-a.key")));
}

// An empty error code means accepted. Exceptions from decoding or from a missing "alg" pass
// through to the caller.
std::error_code check(const std::string& text) {
    std::error_code ec;
    rs256Verifier().verify_signature(decoded_jwt(text), ec);
    return ec;
}

TEST(Verifier, AcceptsOnlyTheAllowedAlgorithm) {
    EXPECT_FALSE(check(rs256Token("sub", picojson::value("x"))));
    const auto other = [](const algorithm::algo_base& alg) {
        return create().set_payload_claim("sub", picojson::value("x")).sign(alg);
    };
    // Another RSA algorithm with the same key, HMAC keyed with the public key's PEM text, and
    // an unsigned token: the token never chooses the algorithm.
    EXPECT_EQ(check(other(algorithm::rs512("", readData("rsa-a.key")))), code::wrong_algorithm);
    // The code is wrong_algorithm and not a signature error, so the token is turned down by its
    // "alg" before any signature is computed.
    EXPECT_EQ(check(other(algorithm::hs256(readData("rsa-a.pub")))), code::wrong_algorithm);
    const std::string unsigned_ =
        base64::encode_url(R"({"alg":"none"})") + "." + base64::encode_url("{}") + ".";
    EXPECT_EQ(check(unsigned_), code::wrong_algorithm);
    EXPECT_EQ(make_error_code(code::wrong_algorithm).message(), "wrong algorithm");
}

TEST(Verifier, AlgorithmsOfTheTableAreAllowedByTheirEntries) {
    verifier v;
    for (const char* name : {"RS256", "PS256"}) {
        // The entry is used without a null check, so the names in this loop must exist in the
        // algorithm table.
        v.allow_algorithm(algorithm::find_algorithm(name)->verifier(readData("rsa-a.pub")));
    }
    for (const char* name : {"RS256", "PS256"}) {
        std::error_code ec;
        const std::string text =
            create().sign(*algorithm::make_signer(name, readData("rsa-a.key")));
        v.verify_signature(decoded_jwt(text), ec);
        EXPECT_FALSE(ec) << name << ": " << ec.message();
    }
}

// "ED25519" is the name in the algorithm table, whereas the token's header says "EdDSA", and the
// verifier matches on the latter.
TEST(Verifier, EdwardsCurvesAreCheckedUnderEdDSA) {
    verifier v;
    v.allow_algorithm(algorithm::ed25519(readData("ed25519-a.pub")));
    const auto signer = algorithm::make_signer("ED25519", readData("ed25519-a.key"));
    std::error_code ec;
    v.verify_signature(decoded_jwt(create().sign(*signer)), ec);
    EXPECT_FALSE(ec) << ec.message();
    const std::string text = create().sign(*signer);
    // Swaps the header for one that carries the table name and keeps everything from the first dot
    // on. The old signature no longer fits either, but the algorithm is checked first and decides
    // the error.
    const std::string renamed =
        base64::encode_url(R"({"alg":"ED25519"})") + text.substr(text.find('.'));
    v.verify_signature(decoded_jwt(renamed), ec);
    EXPECT_EQ(ec, code::wrong_algorithm);
}

TEST(Verifier, TimeClaimsAreNotLookedAt) {
    // Long expired, not yet valid, issued in the future, and no numbers at all: the lifetime is
    // jwt::check_lifetime's to judge.
    for (const auto& [claim, value] : std::vector<std::pair<std::string, picojson::value>>{
             {"exp", picojson::value(std::int64_t{1})},
             {"nbf", picojson::value(std::int64_t{9999999999})},
             {"iat", picojson::value(std::int64_t{9999999999})},
             {"exp", picojson::value("never")}}) {
        // Each token carries a single claim and a correct signature, so any error would mean that
        // the claim was looked at.
        EXPECT_FALSE(check(rs256Token(claim, value))) << claim << " " << value.serialize();
    }
}

TEST(Verifier, AlteredSignatureIsRefused) {
    std::string text = rs256Token("exp", picojson::value(std::int64_t{1}));
    // Lies inside the signature but away from its last character, whose spare bits could make
    // decoding fail before the signature is checked.
    char& c = text[text.size() - 10];
    // Guarantees a different character that is still in the base64url alphabet.
    c = c == 'A' ? 'B' : 'A';
    EXPECT_EQ(check(text), code::verifyfinal_failed);
}

TEST(Verifier, TokenWithoutAlgThrows) {
    const std::string text = base64::encode_url("{}") + "." + base64::encode_url("{}") + ".";
    // Callers of verify_signature must handle exceptions as well as the error code.
    EXPECT_THROW(check(text), error::claim_not_present_exception);
}

} // namespace
} // namespace jwt::test
