/*
 * Checks how a request's headers lead to acceptance or to one particular refusal, from the header
 * lookup through the scheme word to the token check. Each table row pairs a header list with the
 * refusal it should meet, or with none. The parameterised test puts those headers into a request,
 * runs checkRequestAuthorization against a freshly prepared provider and compares what is thrown
 * field by field. The expected refusals and the signed token are globals, built in their order of
 * definition before the tests run.
 */
#include <memory>

#include <gtest/gtest.h>

#include "AuthFixtures.hpp"
#include "auth/Authorization.hpp"
#include "http/Dispatch.hpp"
#include "libhttp/HttpsKit.hpp"
#include "requestWith.hpp"

namespace korvane::plugins::webService::test {
namespace {

std::unique_ptr<JwtAuthenticationProvider> providerWithRealm() {
    return preparedProvider(
        R"({"realm": "plant-north", "issuer": "https://tokens.example", "audience": "plant-service",
            "verification": {"@RS256": {"keyFile": "$KEY"}}})");
}

// The refusals below copy this text while globals are initialised, so it has to stay defined above
// them.
const std::string kChallenge = R"(WWW-Authenticate: Bearer realm="plant-north")";

using Kind = AuthenticationError::Kind;

struct Refusal {
    Kind kind;
    std::string message;
    std::string challenge;
    AuthenticationError::Reason reason;
};

struct HeaderCase {
    const char* name;
    Headers headers;
    // Empty where the request must be accepted.
    std::optional<Refusal> expected;
};

// GoogleTest calls this to print a parameter; the name keeps the long token out of its output.
void PrintTo(const HeaderCase& header, std::ostream* out) {
    *out << header.name;
}

using Reason = AuthenticationError::Reason;

// Appends just the parameters that have text, the code before the message. For kMissing both are
// empty, so the challenge stops after the realm; for kEmpty it ends in
// error_code="invalid_request" error_message="empty authentication field", which differs from the
// exception's own message.
Refusal refused(Kind kind, Reason reason, const char* message, const char* code,
                const char* errorMessage) {
    std::string challenge = kChallenge;
    if (*code != '\0') {
        challenge += std::string(" error_code=\"") + code + "\"";
    }
    if (*errorMessage != '\0') {
        challenge += std::string(" error_message=\"") + errorMessage + "\"";
    }
    return Refusal{kind, message, challenge, reason};
}

const Refusal kMissing =
    refused(Kind::unauthorized, Reason::noToken, "authentication required", "", "");
const Refusal kDuplicate =
    refused(Kind::badRequest, Reason::malformed, "duplicate Authorization header",
            "invalid_request", "duplicate Authorization header");
const Refusal kEmpty = refused(Kind::badRequest, Reason::noToken, "authentication required",
                               "invalid_request", "empty authentication field");
const Refusal kUnsupported =
    refused(Kind::badRequest, Reason::malformed, "unsupported authentication scheme",
            "invalid_request", "unsupported authentication scheme");
const Refusal kInvalidToken =
    refused(Kind::unauthorized, Reason::malformed, "invalid JSON web token", "invalid_token",
            "invalid JSON web token");

// Holds no time claims, so the provider's real clock can't make it expire.
const std::string kToken = signToken(validClaims());

class AuthorizationHeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(AuthorizationHeaderTest, NeedsExactlyOneBearerHeader) {
    const auto provider = providerWithRealm();
    const auto request = requestWith(GetParam().headers);
    const auto& expected = GetParam().expected;
    try {
        checkRequestAuthorization(*provider, request);
        // Reached when nothing was thrown, which is right just for rows without a refusal.
        EXPECT_FALSE(expected) << "accepted";
    } catch (const AuthenticationError& error) {
        // ASSERT leaves the test here, because the lines below dereference the optional.
        ASSERT_TRUE(expected) << error.what();
        EXPECT_EQ(error.kind, expected->kind);
        EXPECT_EQ(error.reason, expected->reason);
        EXPECT_EQ(error.message(), expected->message);
        EXPECT_EQ(error.challenge, expected->challenge);
    }
}

// Two Authorization headers are a duplicate even if the first is empty or of another scheme. The
// blank decides between two other refusals: "Bearer" without one is an unsupported scheme, while
// "Bearer " has a valid scheme and an empty token, which fails as an invalid token. In TwoBlanks
// the second blank becomes the token's first character.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthorizationHeaderTest,
    testing::Values(
        HeaderCase{"Accepted",
                   {{"Host", "plant"}, {"Authorization", "Bearer " + kToken}, {"Accept", "*/*"}},
                   std::nullopt},
        HeaderCase{"NoHeaders", {}, kMissing},
        HeaderCase{"NoAuthorization", {{"Host", "plant"}}, kMissing},
        // Header names and the scheme word are matched in any letter case.
        HeaderCase{"NameInLowerCase", {{"authorization", "Bearer " + kToken}}, std::nullopt},
        HeaderCase{"NameInUpperCase", {{"AUTHORIZATION", "Bearer " + kToken}}, std::nullopt},
        HeaderCase{"SchemeInLowerCase", {{"Authorization", "bearer " + kToken}}, std::nullopt},
        HeaderCase{"SchemeInUpperCase", {{"authorization", "BEARER " + kToken}}, std::nullopt},
        HeaderCase{"NearName", {{"Authorisation", "Bearer " + kToken}}, kMissing},
        HeaderCase{"Duplicate",
                   {{"Authorization", "Bearer " + kToken}, {"Authorization", "Bearer " + kToken}},
                   kDuplicate},
        HeaderCase{
            "DuplicateFirstEmpty",
            {{"Authorization", ""}, {"Host", "plant"}, {"Authorization", "Bearer " + kToken}},
            kDuplicate},
        HeaderCase{"DuplicateInOtherLetterCase",
                   {{"Authorization", "Bearer " + kToken}, {"authorization", "Bearer " + kToken}},
                   kDuplicate},
        HeaderCase{"DuplicateFirstOtherScheme",
                   {{"Authorization", "Basic dXNlcjpwYXNz"}, {"Authorization", "Bearer " + kToken}},
                   kDuplicate},
        HeaderCase{"EmptyValue", {{"Authorization", ""}}, kEmpty},
        HeaderCase{"SchemeAlone", {{"Authorization", "Bearer"}}, kUnsupported},
        HeaderCase{"NearScheme", {{"Authorization", "Bearen " + kToken}}, kUnsupported},
        HeaderCase{"TabAfterScheme", {{"Authorization", "Bearer\t" + kToken}}, kUnsupported},
        HeaderCase{"NoSeparator", {{"Authorization", "Bearer" + kToken}}, kUnsupported},
        HeaderCase{"OtherScheme", {{"Authorization", "Basic dXNlcjpwYXNz"}}, kUnsupported},
        // What follows the one blank goes to the token check unchanged.
        HeaderCase{"EmptyCredentials", {{"Authorization", "Bearer "}}, kInvalidToken},
        HeaderCase{"TwoBlanks", {{"Authorization", "Bearer  " + kToken}}, kInvalidToken}),
    [](const auto& info) { return std::string(info.param.name); });

// Asks the provider directly, which shows that the text refused() builds for the table is the
// format the provider composes.
TEST(Authorization, ChallengeComesFromTheProvider) {
    EXPECT_EQ(providerWithRealm()->challenge("invalid_request", "x"),
              kChallenge + R"( error_code="invalid_request" error_message="x")");
}

} // namespace
} // namespace korvane::plugins::webService::test
