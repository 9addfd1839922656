/*
 * Checks who may read or write which path: rules are loaded from JSON and asked directly with a
 * token's claims, then through a provider that turns a denial into an exception. For one kind of
 * access the longest matching path that names this kind decides alone, and where none does, access
 * is denied. The later tests depend on that order in the provider: authenticate() turns a token
 * into a principal, and authorize() then applies the rules to it. The last suite covers rules that
 * are refused while loading, with message and line.
 */
#include <gtest/gtest.h>

#include <korvane/utils/io/memory_input_stream.hpp>
#include <korvane/utils/json/decoder.hpp>

#include "AuthFixtures.hpp"
#include "auth/AccessRules.hpp"

namespace korvane::plugins::webService::test {
namespace {

namespace decoder = utils::json::decoder;

// The stream and the document end with this function, so the rules returned have to stand on their
// own.
AccessRules rulesFrom(const std::string& json) {
    utils::io::MemoryInputStream<char> stream(json.data(), json.data() + json.size(), "config");
    decoder::Document document(stream);
    return AccessRules::load(document.read());
}

// Operators read everything, engineers also write; line 1's operators write only below
// /plant/line1/; nobody writes below /plant/safety/.
const std::string kPlantRules = R"([
    { "path": "/", "read": { "roles": ["operator", "engineer"] }, "write": { "roles": ["engineer"] } },
    { "path": "/plant/line1/", "write": { "roles": ["engineer", "line1-operator"] } },
    { "path": "/plant/safety/", "write": false }
])";

// Builds the claims of a token as a list under "roles", even for one role. A role given as plain
// text and claims without any roles are spelled out in the cases that need them.
picojson::object withRoles(std::initializer_list<const char*> roles) {
    picojson::array list;
    for (const char* role : roles)
        list.emplace_back(std::string(role));
    return {{"roles", picojson::value(list)}};
}

struct AccessCase {
    const char* name;
    picojson::object claims;
    std::string path;
    AccessKind kind;
    bool allowed;
};

class PlantRulesTest : public testing::TestWithParam<AccessCase> {};

TEST_P(PlantRulesTest, LongestPathNamingTheKindDecides) {
    // Loaded once and shared by all cases, which works because asking the rules changes nothing in
    // them.
    static const AccessRules rules = rulesFrom(kPlantRules);
    const AccessCase& test = GetParam();
    EXPECT_EQ(rules.allows(test.claims, test.path, test.kind), test.allowed);
}

constexpr auto kRead = AccessKind::read;
constexpr auto kWrite = AccessKind::write;

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantRulesTest,
    testing::Values(
        AccessCase{"OperatorReads", withRoles({"operator"}), "/plant/line2/flow", kRead, true},
        AccessCase{"OperatorWritesNothing", withRoles({"operator"}), "/plant/line2/flow", kWrite,
                   false},
        AccessCase{"OperatorNotEvenOnLine1", withRoles({"operator"}), "/plant/line1/speed", kWrite,
                   false},
        AccessCase{"EngineerWrites", withRoles({"engineer"}), "/plant/line2/flow", kWrite, true},
        AccessCase{"EngineerWritesOnLine1", withRoles({"engineer"}), "/plant/line1/speed", kWrite,
                   true},
        AccessCase{"NobodyWritesSafety", withRoles({"engineer"}), "/plant/safety/valve", kWrite,
                   false},
        AccessCase{"SafetyStillReadable", withRoles({"engineer"}), "/plant/safety/valve", kRead,
                   true},
        AccessCase{"Line1OperatorWritesLine1", withRoles({"line1-operator"}), "/plant/line1/speed",
                   kWrite, true},
        AccessCase{"Line1OperatorNotElsewhere", withRoles({"line1-operator"}), "/plant/line2/flow",
                   kWrite, false},
        // Its read is decided by "/", which it does not meet.
        AccessCase{"Line1OperatorReadsNothing", withRoles({"line1-operator"}), "/plant/line1/speed",
                   kRead, false},
        // A prefix ends at a slash: "/plant/line10/" is not below "/plant/line1/".
        AccessCase{"PrefixIsADirectory", withRoles({"line1-operator"}), "/plant/line10/speed",
                   kWrite, false},
        AccessCase{"OneRoleOfSeveral", withRoles({"viewer", "engineer"}), "/plant/x", kWrite, true},
        AccessCase{"NoRoles", {}, "/plant/x", kRead, false},
        AccessCase{"RoleAsText",
                   {{"roles", picojson::value(std::string("operator"))}},
                   "/plant/x",
                   kRead,
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// A rule for one kind says nothing about the other: "/public/" grants reading and leaves writing
// denied. A grant of true asks for no claims, so even empty ones pass.
TEST(AccessRules, LeastPrivilegeWhereNoRuleNamesTheKind) {
    const AccessRules rules = rulesFrom(R"([{"path": "/public/", "read": true},
                                            {"path": "/plant/", "write": true}])");
    EXPECT_TRUE(rules.allows({}, "/public/a", kRead));
    EXPECT_FALSE(rules.allows({}, "/public/a", kWrite));
    EXPECT_TRUE(rules.allows({}, "/plant/a", kWrite));
    EXPECT_FALSE(rules.allows({}, "/plant/a", kRead));
    EXPECT_FALSE(rules.allows({}, "/other/a", kRead));
}

// What a batch whose body names its endpoints must pass on its head: some endpoint below its
// directory may be read, by the rule that holds the whole directory or by a longer one in it.
TEST(AccessRules, AllowsBelowADirectoryWhenSomeEndpointThereMayBe) {
    // For "line1" below "/plant/" the rule that holds the directory is "/", which asks for
    // "operator" and fails, but "/plant/line1/" lies inside and grants it. Below "/plant/line2/"
    // no longer rule exists, so "/" alone decides. "/hidden/" is closed, yet passes for its open
    // part.
    const AccessRules rules = rulesFrom(R"([
        {"path": "/", "read": {"roles": ["operator"]}},
        {"path": "/plant/line1/", "read": {"roles": ["line1"]}},
        {"path": "/plant/safety/", "read": false},
        {"path": "/hidden/", "read": false},
        {"path": "/hidden/open/", "read": true}])");
    struct Case {
        const char* role;
        const char* directory;
        bool allowed;
    };
    const Case cases[] = {
        {"operator", "/plant/", true},     {"line1", "/plant/", true}, // by the longer rule in it
        {"line1", "/plant/line2/", false}, {"operator", "/plant/safety/", false},
        {"operator", "/hidden/", true}, // its "open" part
        {"viewer", "/plant/", false},      {"viewer", "/hidden/", true},
    };
    for (const Case& c : cases) {
        // Passing here is only a first gate: "operator" passes below "/hidden/" while "/hidden/x"
        // itself is denied. Endpoints still have to be asked for one by one.
        EXPECT_EQ(rules.allowsBelow(withRoles({c.role}), c.directory, kRead), c.allowed)
            << c.role << " below " << c.directory;
        // Only this direction can be checked. A denial below a directory must mean a denial for an
        // endpoint in it, while a pass promises nothing about a given one.
        if (!c.allowed) {
            // Never allowed below where no endpoint itself is.
            EXPECT_FALSE(rules.allows(withRoles({c.role}), std::string(c.directory) + "x", kRead));
        }
    }
}

// The provider refuses like the claim rules: 403 with insufficient_scope.
TEST(AccessRules, ProviderRefusesWithInsufficientScope) {
    const auto provider = preparedProvider(
        R"({"issuer": "https://tokens.example", "audience": "plant-service",
            "verification": {"@RS256": {"keyFile": "$KEY"}},
            "access": [{"path": "/", "read": true}]})");
    EXPECT_TRUE(provider->restrictsAccess());
    // A principal without claims is enough: reading is granted to everyone, and writing is named
    // by no rule, so no claim could help.
    const Principal principal;
    EXPECT_NO_THROW(provider->authorize(principal, "/a", kRead));
    try {
        provider->authorize(principal, "/a", kWrite);
        FAIL() << "write allowed";
    } catch (const AuthenticationError& error) {
        EXPECT_EQ(error.kind, AuthenticationError::Kind::forbidden);
        // The reason tells a denial by the access rules from other denials of the same kind.
        EXPECT_EQ(error.reason, AuthenticationError::Reason::accessRule);
        EXPECT_EQ(error.message(), "access denied");
        EXPECT_EQ(error.challenge, R"(WWW-Authenticate: Bearer error_code="insufficient_scope")");
    }
}

// A refusal of a token that passed every other check names whom it came from, for the audit trail.
TEST(AccessRules, RefusalsCarryThePrincipal) {
    // Two separate checks can refuse here: the required "roles" claim while authenticating, and
    // the access rules afterwards. Both errors must carry the principal.
    const auto provider = preparedProvider(
        R"({"issuer": "https://tokens.example", "audience": "plant-service",
            "verification": {"@RS256": {"keyFile": "$KEY"}},
            "claims": {"roles": ["engineer"]}, "access": [{"path": "/", "read": true}]})");
    auto claims = validClaims();
    claims["sub"] = picojson::value(std::string("op-3"));
    // The signature and the other claims are in order and only the role is missing, so the subject
    // is already known when the token is refused.
    const auto byClaims = refusal(*provider, signToken(claims));
    // Both the error and its principal may be absent, so both are tested before the next line
    // follows them.
    ASSERT_TRUE(byClaims && byClaims->principal);
    EXPECT_EQ(byClaims->principal->textClaim("sub"), "op-3");

    // With the role added the token passes authentication, so the refusal that follows can only
    // come from the access rules. It has to be signed again because the claims have changed.
    claims["roles"] = picojson::value(std::string("engineer"));
    const Principal principal = provider->authenticate(signToken(claims));
    try {
        provider->authorize(principal, "/a", kWrite);
        FAIL() << "write allowed";
    } catch (const AuthenticationError& error) {
        ASSERT_TRUE(error.principal);
        EXPECT_EQ(error.principal->textClaim("sub"), "op-3");
    }
}

struct RuleError {
    const char* name;
    std::string access;
    std::string message;
    // Counted in the whole configuration, not in `access` alone.
    std::uint32_t line;
};

class AccessConfigErrorTest : public testing::TestWithParam<RuleError> {};

TEST_P(AccessConfigErrorTest, IsReportedWithItsTextAndPlace) {
    const auto error = authenticationConfigError(withKeyFile(
        R"({"@JWT": {"issuer": "iss", "audience": "aud",
            "verification": {"@RS256": {"keyFile": "$KEY"}}, "access": )" +
        GetParam().access + "}}"));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, GetParam().message);
    EXPECT_EQ(error->line, GetParam().line);
}

// Of two rules for one path the second is reported, even when one grants reading and the other
// writing: both belong in one rule. A rule must name at least one kind, though false is a valid
// grant. An empty condition is an error and does not count as true. In a claim pointer "~" begins
// an escape, so one at the end stands for nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessConfigErrorTest,
    testing::Values(
        RuleError{"UnknownMember", "[{\"path\": \"/\", \"read\": true,\n\"reed\": true}]",
                  "unknown parameter \"reed\"", 3},
        RuleError{"PathWithoutFinalSlash", "[{\"path\":\n\"/plant\", \"read\": true}]",
                  "access rule path must start and end with a slash (\"/\") in web service "
                  "server authentication",
                  3},
        RuleError{"PathWithoutFirstSlash", "[{\"path\":\n\"plant/\", \"read\": true}]",
                  "access rule path must start and end with a slash (\"/\") in web service "
                  "server authentication",
                  3},
        RuleError{"EmptyComponent", "[{\"path\":\n\"/plant//\", \"read\": true}]",
                  "access rule path must not contain any empty path components in web service "
                  "server authentication",
                  3},
        RuleError{"TwoRulesForOnePath",
                  "[{\"path\": \"/a/\", \"read\": true},\n{\"path\": \"/a/\", \"write\": true}]",
                  "more than one access rule for path \"/a/\" in web service server "
                  "authentication",
                  3},
        RuleError{"EmptyCondition", "[{\"path\": \"/\", \"read\":\n{}}]",
                  "empty claim condition in access rule in web service server authentication", 3},
        RuleError{"NeitherKind", "[\n{\"path\": \"/\"}]",
                  "access rule for path \"/\" grants neither \"read\" nor \"write\" in web "
                  "service server authentication",
                  3},
        RuleError{"NoPath", "[\n{\"read\": true}]",
                  "missing path of access rule in web service server authentication", 3},
        RuleError{"GrantOfOtherType", "[{\"path\": \"/\", \"read\":\n\"yes\"}]",
                  "access rule grant must be true, false or a claim condition in web service "
                  "server authentication",
                  3},
        RuleError{"NoRules", "\n[]", "no access rule in web service server authentication", 3},
        RuleError{"MalformedPointer", "[{\"path\": \"/\", \"read\": {\n\"/groups/~\": [\"a\"]}}]",
                  "invalid claim pointer \"/groups/~\" in web service server authentication: "
                  "\"~\" must be followed by \"0\" or \"1\"",
                  3}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace korvane::plugins::webService::test
