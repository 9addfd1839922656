/*
 * Runs faulty web service authentication settings through authenticationConfigError and checks
 * both the wording and the line number of the error that comes back. Each row of the table at the
 * end of the parameterized part becomes a test of its own: its JSON goes through withKeyFile, then
 * into the loader, and the outcome is compared with the row's message and line. A separate test
 * passes the shared valid settings through the same two calls and expects no error, which shows
 * that the rows built on those settings fail for their scheme container and not for their
 * contents. The tests share only constant data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "AuthFixtures.hpp"

namespace korvane::plugins::webService::test {
namespace {

struct ConfigCase {
    // Also the last part of the test's name, through the lambda at the end of the table, so it
    // must be unique among the rows and hold only letters, digits and underscores.
    const char* name;
    std::string json;
    // The complete error text, compared for equality: a change of wording in the loader needs the
    // same change here.
    std::string message;
    std::uint32_t line;
};

// GoogleTest finds this function through the namespace of its argument, so it must stay in the
// namespace of ConfigCase. Without it, a failing test would show the parameter as raw bytes.
void PrintTo(const ConfigCase& config, std::ostream* out) {
    *out << config.name;
}

class AuthenticationConfigErrorTest : public testing::TestWithParam<ConfigCase> {};

TEST_P(AuthenticationConfigErrorTest, IsReportedWithItsTextAndPlace) {
    const auto& config = GetParam();
    const auto error = authenticationConfigError(withKeyFile(config.json));
    // Ends the test when the settings were accepted, because the comparisons below dereference the
    // optional.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, config.message);
    EXPECT_EQ(error->line, config.line);
}

// A complete, valid "@JWT" settings object on one line.
const std::string kValid =
    R"({"issuer": "iss", "audience": "aud", "verification": {"@RS256": {"keyFile": "$KEY"}}})";

INSTANTIATE_TEST_SUITE_P(
    Cases, AuthenticationConfigErrorTest,
    testing::Values(
        // The scheme container.
        ConfigCase{"NoScheme", "\n{\n}", "missing authentication scheme for web service server", 2},
        ConfigCase{"SchemeWithoutAt", "{\n\"JWT\": " + kValid + "}",
                   "authentication scheme \"JWT\" for web service server does not start with "
                   "\"@\"",
                   2},
        ConfigCase{"UnknownScheme", "{\n\"@Basic\": {}}",
                   "unknown authentication scheme \"@Basic\" for web service server", 2},
        ConfigCase{"SchemeInOtherCase", "{\n\"@jwt\": " + kValid + "}",
                   "unknown authentication scheme \"@jwt\" for web service server", 2},
        ConfigCase{"ExcessMember", "\n{\"@JWT\": " + kValid + ",\n\"@JWT\": " + kValid + "}",
                   "excess members in authentication container object of web service server", 2},
        ConfigCase{"FirstMemberIsReadBeforeTheExcessOne",
                   "{\"@JWT\":\n{\"audience\": \"aud\"},\n\"@Basic\": {}}",
                   "missing issuer in web service server authentication", 2},

        // Required settings, tested in a fixed order after all members.
        ConfigCase{"NothingRequired", "{\"@JWT\":\n{\"realm\": \"r\"}}",
                   "missing issuer in web service server authentication", 2},
        ConfigCase{"NoAudience", "{\"@JWT\":\n{\"issuer\": \"iss\"}}",
                   "missing audience in web service server authentication", 2},
        ConfigCase{"NoVerification", "{\"@JWT\":\n{\"issuer\": \"iss\", \"audience\": \"aud\"}}",
                   "missing verification in web service server authentication", 2},
        ConfigCase{"EmptyIssuer", "{\"@JWT\": {\"issuer\": \"iss\",\n\"issuer\": \"\"}}",
                   "empty issuer in web service server authentication", 2},
        ConfigCase{"EmptyAudience", "{\"@JWT\": {\n\"audience\": \"\"}}",
                   "empty audience in web service server authentication", 2},
        ConfigCase{"UnknownSetting", "{\"@JWT\": {\"issuer\": \"iss\",\n\"leeway\": 5}}",
                   "unknown parameter \"leeway\"", 2},
        ConfigCase{"VerificationErrorPassesThrough",
                   "{\"@JWT\": {\"issuer\": \"iss\", \"verification\":\n{}}}",
                   "missing verification method for web service server authentication", 2},

        // Realm.
        ConfigCase{"EmptyRealm", "{\"@JWT\": {\n\"realm\": \"\"}}",
                   "empty realm in web service server authentication", 2},
        ConfigCase{"RealmWithTab", "{\"@JWT\": {\n\"realm\": \"plant\\tnorth\"}}",
                   "invalid realm for web service server authentication: control characters and "
                   "are not allowed",
                   2},
        ConfigCase{"RealmWithDelete", "{\"@JWT\": {\n\"realm\": \"plant\\u007f\"}}",
                   "invalid realm for web service server authentication: control characters and "
                   "are not allowed",
                   2},
        ConfigCase{"RealmNotAscii", "{\"@JWT\": {\n\"realm\": \"Nord-S\\u00fcd\"}}",
                   "invalid realm for web service server authentication: non-ASCII characters and "
                   "are not allowed",
                   2},

        // Scope names.
        ConfigCase{"EmptyScope", "{\"@JWT\": {\"scope\": [\"read\",\n\"\"]}}",
                   "empty scope name in web service server authentication: ", 2},
        ConfigCase{"ScopeWithBlank", "{\"@JWT\": {\"scope\": [\n\"read write\"]}}",
                   "invalid scope name in web service server authentication: space character "
                   "(\" \") is not allowed",
                   2},
        ConfigCase{"ScopeWithQuote", "{\"@JWT\": {\"scope\": [\n\"read\\\"\"]}}",
                   "invalid scope name in web service server authentication: quote charracter "
                   "(\"\"\") is not allowed",
                   2},
        ConfigCase{"ScopeWithBackslash", "{\"@JWT\": {\"scope\": [\n\"read\\\\\"]}}",
                   "invalid scope name in web service server authentication: backshlash "
                   "character (\"\\\") is not allowed",
                   2},
        ConfigCase{"ScopeWithControl", "{\"@JWT\": {\"scope\": [\n\"read\\u0001\"]}}",
                   "invalid scope name in web service server authentication: control characters "
                   "and are not allowed",
                   2},
        ConfigCase{"ScopeNotAscii", "{\"@JWT\": {\"scope\": [\n\"lesen\\u00e9\"]}}",
                   "invalid scope name in web service server authentication: non-ASCII "
                   "characters and are not allowed",
                   2},

        // Claims.
        ConfigCase{"DuplicateClaimValue",
                   "{\"@JWT\": {\"claims\": {\"roles\": [\"operator\", \"engineer\",\n"
                   "\"operator\"]}}}",
                   "value \"operator\" appears more than once in web service server "
                   "authentication claim \"roles\"",
                   2},
        ConfigCase{"PointerWithUnknownEscape",
                   "{\"@JWT\": {\"claims\": {\"roles\": [\"engineer\"],\n"
                   "\"/realm_access/ro~2les\": [\"engineer\"]}}}",
                   "invalid claim pointer \"/realm_access/ro~2les\" in web service server "
                   "authentication: \"~\" must be followed by \"0\" or \"1\"",
                   2},
        ConfigCase{"PointerEndingInTilde", "{\"@JWT\": {\"claims\": {\n\"/roles~\": []}}}",
                   "invalid claim pointer \"/roles~\" in web service server authentication: "
                   "\"~\" must be followed by \"0\" or \"1\"",
                   2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadAuthenticationProvider, AcceptsCompleteSettings) {
    // These settings have no realm, scope or claims, so the test also establishes that those three
    // may be left out.
    const auto error = authenticationConfigError(withKeyFile("{\"@JWT\": " + kValid + "}"));
    // The message is streamed only when the expectation fails, that is, when there is an error to
    // dereference.
    EXPECT_FALSE(error) << error->message;
}

} // namespace
} // namespace korvane::plugins::webService::test
