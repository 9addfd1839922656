#include "verification/VerificationOutcome.hpp"

#include <gtest/gtest.h>

#include "VerificationFixtures.hpp"
#include "jwt/Errors.hpp"

namespace korvane::plugins::webService::test {
namespace {

TEST(VerificationOutcome, OnlyNoErrorPasses) {
    using jwt::error::code;
    EXPECT_EQ(messageOf([] { throwIfRefused({}); }), "no error");
    EXPECT_EQ(messageOf([] { throwIfRefused(code::wrong_algorithm); }), "wrong algorithm");
    EXPECT_EQ(messageOf([] { throwIfRefused(code::verifyfinal_failed); }),
              "failed to verify signature: VerifyFinal failed");
}

} // namespace
} // namespace korvane::plugins::webService::test
