#include "jwt/Verifier.hpp"

#include <gtest/gtest.h>

#include "TestKeys.hpp"
#include "jwt/Base64.hpp"
#include "jwt/Builder.hpp"

namespace jwt::test {
namespace {

using traits::kazuho_picojson;
using token = decoded_jwt<kazuho_picojson>;
using error::signature_verification_error;
using error::token_verification_error;

// Half a second into the second 1000, so that whole-second comparisons are visible.
struct FixedClock {
    std::chrono::system_clock::time_point now() const {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(1000500));
    }
};

verifier<FixedClock, kazuho_picojson> rs256Verifier() {
    return verifier<FixedClock, kazuho_picojson>(FixedClock{})
        .allow_algorithm(algorithm::rs256(readData("rsa-a.pub")));
}

std::string rs256Token(const std::string& claim, picojson::value value) {
    return create<kazuho_picojson>()
        .set_type("JWT")
        .set_payload_claim(claim, std::move(value))
        .sign(algorithm::rs256("", readData("rsa-a.key")));
}

std::error_code check(const std::string& text) {
    std::error_code ec;
    rs256Verifier().verify(token(text), ec);
    return ec;
}

TEST(Verifier, AcceptsOnlyTheAllowedAlgorithm) {
    EXPECT_FALSE(check(rs256Token("sub", picojson::value("x"))));
    const auto other = [](const algorithm::algo_base& alg) {
        return create<kazuho_picojson>().set_payload_claim("sub", picojson::value("x")).sign(alg);
    };
    // Another RSA algorithm with the same key, HMAC keyed with the public key's PEM text, and
    // an unsigned token: the token never chooses the algorithm.
    EXPECT_EQ(check(other(algorithm::rs512("", readData("rsa-a.key")))),
              token_verification_error::wrong_algorithm);
    EXPECT_EQ(check(other(algorithm::hs256(readData("rsa-a.pub")))),
              token_verification_error::wrong_algorithm);
    const std::string unsigned_ =
        base64::encode_url(R"({"alg":"none"})") + "." + base64::encode_url("{}") + ".";
    EXPECT_EQ(check(unsigned_), token_verification_error::wrong_algorithm);
    try {
        rs256Verifier().verify(token(unsigned_));
        ADD_FAILURE();
    } catch (const error::token_verification_exception& e) {
        EXPECT_STREQ(e.what(), "wrong algorithm");
    }
}

TEST(Verifier, EdwardsCurvesAreCheckedUnderEdDSA) {
    const auto v = verifier<FixedClock, kazuho_picojson>(FixedClock{})
                       .allow_algorithm(algorithm::ed25519(readData("ed25519-a.pub")));
    const auto signer = algorithm::make_signer("ED25519", readData("ed25519-a.key"));
    std::error_code ec;
    v.verify(token(create<kazuho_picojson>().sign(*signer)), ec);
    EXPECT_FALSE(ec) << ec.message();
    const std::string text = create<kazuho_picojson>().sign(*signer);
    const std::string renamed =
        base64::encode_url(R"({"alg":"ED25519"})") + text.substr(text.find('.'));
    v.verify(token(renamed), ec);
    EXPECT_EQ(ec, token_verification_error::wrong_algorithm);
}

TEST(Verifier, TimeClaimsAreNumericDatesWithoutLeeway) {
    const std::vector<std::tuple<std::string, picojson::value, bool>> cases{
        {"exp", picojson::value(std::int64_t{1000}), true},
        {"exp", picojson::value(std::int64_t{999}), false},
        {"exp", picojson::value(999.5), false},
        {"exp", picojson::value(1e300), true},
        {"iat", picojson::value(std::int64_t{1000}), true},
        {"iat", picojson::value(1000.5), false},
        {"nbf", picojson::value(std::int64_t{1000}), true},
        {"nbf", picojson::value(std::int64_t{1001}), false},
        {"nbf", picojson::value(-1e300), true},
    };
    for (const auto& [claim, value, valid] : cases) {
        const auto ec = check(rs256Token(claim, value));
        EXPECT_EQ(ec, valid ? std::error_code() : token_verification_error::token_expired)
            << claim << " " << value.serialize();
    }
}

TEST(Verifier, TimeClaimThatIsNoNumberThrows) {
    for (const auto& value : {picojson::value("1000"), picojson::value(), picojson::value(true)}) {
        for (const std::string claim : {"exp", "iat", "nbf"}) {
            EXPECT_THROW(check(rs256Token(claim, value)), std::bad_cast) << claim;
        }
    }
}

TEST(Verifier, SignatureIsCheckedBeforeTime) {
    std::string text = rs256Token("exp", picojson::value(std::int64_t{1}));
    char& c = text[text.size() - 10];
    c = c == 'A' ? 'B' : 'A';
    EXPECT_EQ(check(text), signature_verification_error::verifyfinal_failed);
}

TEST(Verifier, TokenWithoutAlgThrows) {
    const std::string text = base64::encode_url("{}") + "." + base64::encode_url("{}") + ".";
    EXPECT_THROW(check(text), error::claim_not_present_exception);
}

} // namespace
} // namespace jwt::test
