#include "verification/VerificationOutcome.hpp"

#include <gtest/gtest.h>

#include "VerificationFixtures.hpp"
#include "jwt/Errors.hpp"

namespace korvane::plugins::webService::test {
namespace {

TEST(VerificationOutcome, OnlyNoErrorAndExpiryPass) {
    using jwt::error::token_verification_error;
    EXPECT_EQ(messageOf([] { applyVerificationOutcome({}); }), "no error");
    EXPECT_EQ(messageOf([] {
                  applyVerificationOutcome(
                      make_error_code(token_verification_error::token_expired));
              }),
              "no error");
    EXPECT_EQ(messageOf([] {
                  applyVerificationOutcome(
                      make_error_code(token_verification_error::wrong_algorithm));
              }),
              "wrong algorithm");
    EXPECT_EQ(messageOf([] {
                  applyVerificationOutcome(make_error_code(
                      jwt::error::signature_verification_error::verifyfinal_failed));
              }),
              "failed to verify signature: VerifyFinal failed");
    // The same number in another category is another error.
    const std::error_code lookalike(static_cast<int>(token_verification_error::token_expired),
                                    jwt::error::signature_verification_error_category());
    EXPECT_THROW(applyVerificationOutcome(lookalike), std::runtime_error);
}

} // namespace
} // namespace korvane::plugins::webService::test
