/*
 * Checks how an outcome becomes an exception: throwIfRefused() turns an error code into a refusal,
 * while algorithmOf() and keyIdOf() refuse a header that lacks the text they read. A refusal
 * carries a message and a cause, read here with messageOf() and causeOf().
 */
#include "verification/VerificationOutcome.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "VerificationFixtures.hpp"
#include "jwt/Base64.hpp"
#include "jwt/Errors.hpp"

namespace korvane::plugins::webService::test {
namespace {

using Cause = SignatureRefused::Cause;

// The cause of the refusal `check` throws; none when it returns.
template <typename Check> std::optional<Cause> causeOf(Check check) {
    // Only a SignatureRefused is turned into a cause; another exception passes through and fails
    // the test.
    try {
        check();
    } catch (const SignatureRefused& refused) {
        return refused.cause;
    }
    return std::nullopt;
}

TEST(VerificationOutcome, OnlyNoErrorPassesAndAnAlgorithmIsToldFromASignature) {
    using jwt::error::code;
    // The empty braces make an error code of value 0, which means no error.
    EXPECT_EQ(messageOf([] { throwIfRefused({}); }), "no error");
    EXPECT_EQ(messageOf([] { throwIfRefused(code::wrong_algorithm); }), "wrong algorithm");
    EXPECT_EQ(messageOf([] { throwIfRefused(code::verifyfinal_failed); }),
              "failed to verify signature: VerifyFinal failed");
    EXPECT_EQ(causeOf([] { throwIfRefused({}); }), std::nullopt);
    EXPECT_EQ(causeOf([] { throwIfRefused(code::wrong_algorithm); }), Cause::algorithm);
    for (const code signature :
         {code::invalid_signature, code::verifyfinal_failed, code::verifyinit_failed})
        EXPECT_EQ(causeOf([&] { throwIfRefused(signature); }), Cause::signature);
}

// A header without "alg" names no algorithm to check with; one without "kid", no key.
TEST(VerificationOutcome, HeaderTextsThatAreMissingOrNoTextAreRefused) {
    const auto decoded = [](const char* header) {
        // Nothing follows the last dot, so the signature is empty. That is enough here, since only
        // the header is read.
        return DecodedToken(jwt::base64::encode_url(header) + ".e30.");
    };
    const DecodedToken both = decoded(R"({"alg":"RS256","kid":"k1"})");
    EXPECT_EQ(algorithmOf(both), "RS256");
    EXPECT_EQ(keyIdOf(both), "k1");

    // The same gap gives different causes: a missing "alg" counts against the algorithm, a missing
    // "kid" against the signature.
    const DecodedToken none = decoded("{}");
    EXPECT_EQ(causeOf([&] { algorithmOf(none); }), Cause::algorithm);
    EXPECT_EQ(messageOf([&] { algorithmOf(none); }), "no \"alg\" in the token's header");
    EXPECT_EQ(causeOf([&] { keyIdOf(none); }), Cause::signature);
    EXPECT_EQ(messageOf([&] { keyIdOf(none); }), "no \"kid\" in the token's header");

    // Both fields are present but hold numbers, which is told apart from a missing field by its
    // own message.
    const DecodedToken numbers = decoded(R"({"alg":1,"kid":2})");
    EXPECT_EQ(messageOf([&] { algorithmOf(numbers); }), "the token's header \"alg\" is not a text");
    EXPECT_EQ(messageOf([&] { keyIdOf(numbers); }), "the token's header \"kid\" is not a text");
}

} // namespace
} // namespace korvane::plugins::webService::test
