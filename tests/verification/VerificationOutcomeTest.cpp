#include "verification/VerificationOutcome.hpp"

#include <gtest/gtest.h>

#include "VerificationFixtures.hpp"
#include "jwt/Errors.hpp"

namespace korvane::plugins::webService::test {
namespace {

TEST(VerificationOutcome, OnlyNoErrorPasses) {
    using jwt::error::token_verification_error;
    EXPECT_EQ(messageOf([] { applyVerificationOutcome({}); }), "no error");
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
}

} // namespace
} // namespace korvane::plugins::webService::test
