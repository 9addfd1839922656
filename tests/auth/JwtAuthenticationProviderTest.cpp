/*
 * Tests the token provider from its settings to its verdict: the challenge header it composes, the
 * order in which it judges a token, the clock it reads and the claim rules it applies last. The
 * tables hold changes to a valid set of claims; token() applies a change and then signs, so a
 * refusal comes from the changed claim and not from a broken signature. expectOutcome compares the
 * refusal with the expected one in full, including the parts meant for the log. A fixed clock
 * makes the lifetime boundaries exact, except in the one test that is about the system clock.
 */
#include <chrono>
#include <ctime>
#include <functional>

#include <gtest/gtest.h>

#include "AuthFixtures.hpp"
#include "jwt/Base64.hpp"

namespace korvane::plugins::webService::test {
namespace {

// Issuer, audience and key; tests append further members.
std::string settings(const std::string& extra = "") {
    // The extra text lands right behind the last member and before the closing brace, so it has to
    // begin with a comma unless it is empty.
    return R"({"issuer": "https://tokens.example", "audience": "plant-service",
               "verification": {"@RS256": {"keyFile": "$KEY"}})" +
           extra + "}";
}

// ---- Challenge lines ----

struct ChallengeCase {
    const char* name;
    // Handed to settings(), hence the leading comma in the rows that have one.
    std::string extra;
    std::string header;
};

class ChallengeHeaderTest : public testing::TestWithParam<ChallengeCase> {};

// Empty code and message leave just the part of the header that comes from the settings.
TEST_P(ChallengeHeaderTest, ComposesSchemeRealmAndScopesSeparatedByBlanks) {
    const auto provider = preparedProvider(settings(GetParam().extra));
    EXPECT_EQ(provider->challenge({}, {}), GetParam().header);
}

// In RealmEscaped the setting's JSON escapes are decoded to say "hi" C:\plant, and the header then
// escapes the quotes and the backslash again, which is why both texts look alike. A repeated
// member behaves differently by name: the second "realm" replaces the first, while a second
// "scope" adds its words to those already read. An empty scope list leaves the parameter out,
// rather than writing scope="".
INSTANTIATE_TEST_SUITE_P(
    Settings, ChallengeHeaderTest,
    testing::Values(ChallengeCase{"Bare", "", "WWW-Authenticate: Bearer"},
                    ChallengeCase{"Realm", R"(, "realm": "plant-north")",
                                  R"(WWW-Authenticate: Bearer realm="plant-north")"},
                    ChallengeCase{"RealmEscaped", R"(, "realm": "say \"hi\" C:\\plant")",
                                  R"(WWW-Authenticate: Bearer realm="say \"hi\" C:\\plant")"},
                    ChallengeCase{"LaterRealmWins", R"(, "realm": "first", "realm": "second")",
                                  R"(WWW-Authenticate: Bearer realm="second")"},
                    ChallengeCase{"Scopes", R"(, "scope": ["a", "b", "c"])",
                                  R"(WWW-Authenticate: Bearer scope="a b c")"},
                    ChallengeCase{"EmptyScopeList", R"(, "scope": [])", "WWW-Authenticate: Bearer"},
                    ChallengeCase{"ScopeMembersAreJoined",
                                  R"(, "scope": ["read"], "scope": ["write", "admin"])",
                                  R"(WWW-Authenticate: Bearer scope="read write admin")"},
                    ChallengeCase{
                        "RealmBeforeScopes",
                        R"(, "scope": ["read", "write"], "realm": "plant-north")",
                        R"(WWW-Authenticate: Bearer realm="plant-north" scope="read write")"}),
    [](const auto& info) { return std::string(info.param.name); });

// Code and message are independent: each is left out when it is empty, and a message can stand
// without a code.
TEST(Challenge, AppendsErrorCodeAndMessageOnlyWhenGiven) {
    auto provider = preparedProvider(settings(R"(, "realm": "plant-north", "scope": ["read"])"));
    const std::string base = R"(WWW-Authenticate: Bearer realm="plant-north" scope="read")";
    EXPECT_EQ(provider->challenge("invalid_token", "token expired"),
              base + R"( error_code="invalid_token" error_message="token expired")");
    EXPECT_EQ(provider->challenge("insufficient_scope", {}),
              base + R"( error_code="insufficient_scope")");
    EXPECT_EQ(provider->challenge({}, "only a message"),
              base + R"( error_message="only a message")");

    // preparedProvider has already called this once. A second call must build the settings' part
    // anew, not append the realm and scope to it again.
    provider->prepare();
    EXPECT_EQ(provider->challenge({}, {}), base);
}

// ---- Tokens, with the current second under the test's control ----

constexpr std::int64_t kNow = 1'800'000'000;
// Has the signature of the provider's Clock, so tests can pass it to preparedProvider and place a
// claim exactly on, before or after the current second.
std::int64_t fixedClock() {
    return kNow;
}

// The start of each challenge that expectOutcome expects. A provider handed to that function
// therefore needs this realm and these scopes in its settings, whatever else it changes.
const std::string kChallenge = R"(WWW-Authenticate: Bearer realm="plant-north" scope="read write")";
const std::string kSettings = settings(R"(, "realm": "plant-north", "scope": ["read", "write"])");

// The message and the challenge are kept apart because they often differ in wording: an expired
// token raises "authorization token expired", while the client's header says "token expired".
struct Refusal {
    AuthenticationError::Kind kind;
    std::string message;
    std::string challengeParameters; // after the realm and scope parameters
    // What the Server's figures and access log name it by; never told to the client.
    AuthenticationError::Reason reason;
    // The check's own words, for the access log alone; empty where the reason says it all.
    std::string detail = {};
};

using Reason = AuthenticationError::Reason;

// Covers credentials that can't be decoded as a token, before any claim is looked at.
const Refusal kInvalidToken{AuthenticationError::Kind::unauthorized, "invalid JSON web token",
                            R"( error_code="invalid_token" error_message="invalid JSON web token")",
                            Reason::malformed};
const Refusal kExpired{AuthenticationError::Kind::unauthorized, "authorization token expired",
                       R"( error_code="invalid_token" error_message="token expired")",
                       Reason::expired};
const Refusal kNotYetValid{
    AuthenticationError::Kind::unauthorized, "authorization token not valid yet",
    R"( error_code="invalid_token" error_message="token not valid yet")", Reason::notYetValid};
// Malformed and not expired: the claim's type is wrong, so there is no time to compare.
const Refusal kInvalidLifetime{
    AuthenticationError::Kind::unauthorized, "authorization token lifetime is not a number",
    R"( error_code="invalid_token" error_message="invalid lifetime")", Reason::malformed};
const Refusal kMissingAudience{
    AuthenticationError::Kind::unauthorized,
    "authorization token does not contain an \"aud\" (audience) claim",
    R"( error_code="invalid_token" error_message="missing audience claim")", Reason::audience};
const Refusal kIncorrectAudience{
    AuthenticationError::Kind::unauthorized,
    "authorization token was issued for a different service (audience)",
    R"( error_code="invalid_token" error_message="incorrect audience")", Reason::audience};
const Refusal kMissingIssuer{AuthenticationError::Kind::unauthorized,
                             "authorization token does not contain an \"iss\" (issuer) claim",
                             R"( error_code="invalid_token" error_message="missing issuer claim")",
                             Reason::issuer};
// From here to kWrongIssuer the message and the challenge are the same, so the client can't tell
// which check refused it. Reason and detail are what separate these cases, and a change that mixes
// them up would show in those two comparisons alone.
const Refusal kAccessDenied{AuthenticationError::Kind::unauthorized, "access denied",
                            R"( error_code="invalid_token")", Reason::signature,
                            "failed to verify signature: VerifyFinal failed"};
// Told to the client as a bad signature is; the operator sees that the algorithm was the fault.
const Refusal kWrongAlgorithm{AuthenticationError::Kind::unauthorized, "access denied",
                              R"( error_code="invalid_token")", Reason::algorithm,
                              "wrong algorithm"};
const Refusal kNoAlgorithm{AuthenticationError::Kind::unauthorized, "access denied",
                           R"( error_code="invalid_token")", Reason::algorithm,
                           "no \"alg\" in the token's header"};
// Leaves detail at its empty default, which expectOutcome compares too: a provider that began to
// add words here would fail the test.
const Refusal kWrongIssuer{AuthenticationError::Kind::unauthorized, "access denied",
                           R"( error_code="invalid_token")", Reason::issuer};
// The token itself has passed its checks and just the claim rules fail, hence forbidden and
// "insufficient_scope" in place of unauthorized and "invalid_token".
const Refusal kForbidden{AuthenticationError::Kind::forbidden, "access denied",
                         R"( error_code="insufficient_scope")", Reason::claims};

// The one place where a provider's verdict is compared. An empty expected means that the
// credentials must be accepted.
void expectOutcome(const AbstractAuthenticationProvider& provider, const std::string& credentials,
                   const std::optional<Refusal>& expected) {
    const auto refused = refusal(provider, credentials);
    if (!expected) {
        // The streamed text is evaluated only if the expectation fails, that is when refused holds
        // an error, so the dereference is never reached on an empty optional.
        EXPECT_FALSE(refused) << refused->what();
        return;
    }
    // ASSERT returns from this function and not from the test that called it, so a caller with
    // several checks goes on to its next one. It needs a function that returns void.
    ASSERT_TRUE(refused) << "accepted";
    EXPECT_EQ(refused->kind, expected->kind);
    EXPECT_EQ(refused->message(), expected->message);
    EXPECT_EQ(refused->challenge, kChallenge + expected->challengeParameters);
    EXPECT_EQ(refused->reason, expected->reason);
    EXPECT_EQ(refused->detail, expected->detail);
}

using ClaimChange = std::function<void(picojson::object&)>;

// The change comes before signing, so the signature fits the changed claims and the token gets as
// far as the check under test.
std::string token(const ClaimChange& change) {
    auto claims = validClaims();
    change(claims);
    return signToken(claims);
}

// Holds the number as a 64-bit integer. Rows that need a fraction or a huge value build a
// picojson::value from a double instead.
picojson::value integer(std::int64_t value) {
    return picojson::value(value);
}

picojson::value text(const char* value) {
    return picojson::value(std::string(value));
}

// Changes one character in the middle of the signature.
std::string withAlteredSignature(std::string signed_) {
    // The tenth character of the signature, which follows the token's last dot. The final
    // character would be a poor choice: in unpadded base64url it can carry unused bits, so a
    // change there might leave the decoded bytes as they were.
    const auto at = signed_.rfind('.') + 10;
    // Picks a letter that differs from the present one and belongs to the base64url alphabet, so
    // the token still decodes and fails at the signature check.
    signed_[at] = signed_[at] == 'A' ? 'B' : 'A';
    return signed_;
}

// The token with another header, its payload and signature kept.
std::string withHeader(const std::string& signed_, const std::string& header) {
    // The rest starts at the first dot and includes it, so the result keeps the form
    // header.payload.signature.
    return jwt::base64::encode_url(header) + signed_.substr(signed_.find('.'));
}

struct TokenCase {
    const char* name;
    // A function and not a string, so the token is built when its test runs and not while the
    // table is set up. IssuedInTheFuture relies on this to read the time close to its use.
    std::function<std::string()> credentials;
    // Empty where the token must be accepted.
    std::optional<Refusal> expected;
};

class TokenTest : public testing::TestWithParam<TokenCase> {};

// Rows with one fault show that each check works; those with two faults show which check comes
// first.
TEST_P(TokenTest, IsJudgedInTheOrderDecodeLifetimeAudienceIssuerSignature) {
    const auto provider = preparedProvider(kSettings, fixedClock);
    expectOutcome(*provider, GetParam().credentials(), GetParam().expected);
}

// Passed to token() where the valid claims should be signed as they are. It also serves the claim
// rule table further down.
const auto unchanged = [](picojson::object&) {};

// Both bounds include the current second: exp at kNow is still accepted and kNow - 1 is expired,
// nbf at kNow is valid and kNow + 1 is too early. The value 1e300 doesn't fit a 64-bit integer, so
// these claims can't simply be cast to one before they are compared. An "iat" must be a number but
// is not compared with the clock, as an hour in the future passes and "yesterday" doesn't.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenTest,
    testing::Values(
        TokenCase{"Valid", [] { return token(unchanged); }, std::nullopt},

        // Decoding.
        TokenCase{"Empty", [] { return std::string(); }, kInvalidToken},
        TokenCase{"NotAToken", [] { return std::string("not-a-token"); }, kInvalidToken},
        TokenCase{
            "PayloadNotJson",
            [] { return jwt::base64::encode_url(R"({"alg":"RS256"})") + ".bm90IGpzb24.c2ln"; },
            kInvalidToken},
        TokenCase{"LeadingBlank", [] { return " " + token(unchanged); }, kInvalidToken},
        TokenCase{"TrailingBlank", [] { return token(unchanged) + " "; }, kInvalidToken},

        // Lifetime, at its boundaries.
        TokenCase{"ExpiresThisSecond",
                  [] { return token([](auto& c) { c["exp"] = integer(kNow); }); }, std::nullopt},
        TokenCase{"ExpiredASecondAgo",
                  [] { return token([](auto& c) { c["exp"] = integer(kNow - 1); }); }, kExpired},
        TokenCase{"ValidFromThisSecond",
                  [] { return token([](auto& c) { c["nbf"] = integer(kNow); }); }, std::nullopt},
        TokenCase{"ValidFromNextSecond",
                  [] { return token([](auto& c) { c["nbf"] = integer(kNow + 1); }); },
                  kNotYetValid},
        TokenCase{"ExpiredAndNotYetValid",
                  [] {
                      // Both bounds are broken at once. The expected refusal is the one for nbf,
                      // so that claim is compared before exp.
                      return token([](auto& c) {
                          c["nbf"] = integer(kNow + 1);
                          c["exp"] = integer(kNow - 1);
                      });
                  },
                  kNotYetValid},
        // NumericDates: any JSON number.
        TokenCase{"ExpiresWithinThisSecond",
                  [] { return token([](auto& c) { c["exp"] = picojson::value(kNow + 0.5); }); },
                  std::nullopt},
        TokenCase{"ExpiredHalfASecondAgo",
                  [] { return token([](auto& c) { c["exp"] = picojson::value(kNow - 0.5); }); },
                  kExpired},
        TokenCase{"ExpiresFarAway",
                  [] { return token([](auto& c) { c["exp"] = picojson::value(1e300); }); },
                  std::nullopt},
        TokenCase{"ValidFromFarAway",
                  [] { return token([](auto& c) { c["nbf"] = picojson::value(1e300); }); },
                  kNotYetValid},
        TokenCase{
            "IssuedInTheFuture",
            [] { return token([](auto& c) { c["iat"] = integer(std::time(nullptr) + 3600); }); },
            std::nullopt},
        TokenCase{"IssuedAtWithFraction",
                  [] { return token([](auto& c) { c["iat"] = picojson::value(kNow - 0.5); }); },
                  std::nullopt},
        TokenCase{"IssuedAtNotANumber",
                  [] { return token([](auto& c) { c["iat"] = text("yesterday"); }); },
                  kInvalidLifetime},

        // Audience and issuer.
        TokenCase{"NoAudience", [] { return token([](auto& c) { c.erase("aud"); }); },
                  kMissingAudience},
        TokenCase{"OtherAudience", [] { return token([](auto& c) { c["aud"] = text("other"); }); },
                  kIncorrectAudience},
        TokenCase{"AudienceArrayHoldingIt",
                  [] {
                      // The match stands last, behind a number and another service's name, so
                      // neither of them may end the search or raise an error.
                      return token([](auto& c) {
                          c["aud"] = picojson::value(
                              picojson::array{integer(1), text("other"), text("plant-service")});
                      });
                  },
                  std::nullopt},
        TokenCase{"AudienceArrayWithoutIt",
                  [] {
                      // A list without the service is refused as incorrect, and so is an empty
                      // one; the refusal for a missing audience is kept for a token with no "aud"
                      // at all.
                      return token([](auto& c) {
                          c["aud"] = picojson::value(picojson::array{text("other")});
                      });
                  },
                  kIncorrectAudience},
        TokenCase{
            "EmptyAudienceArray",
            [] { return token([](auto& c) { c["aud"] = picojson::value(picojson::array{}); }); },
            kIncorrectAudience},
        TokenCase{"NoIssuer", [] { return token([](auto& c) { c.erase("iss"); }); },
                  kMissingIssuer},
        TokenCase{"OtherIssuer",
                  [] { return token([](auto& c) { c["iss"] = text("https://evil.example"); }); },
                  kWrongIssuer},

        // Signature, checked after the claims above.
        TokenCase{"AlteredSignature", [] { return withAlteredSignature(token(unchanged)); },
                  kAccessDenied},
        TokenCase{"Unsigned",
                  [] {
                      // Takes payload and signature with their leading dots, then cuts behind the
                      // last dot. What remains is header.payload. with an empty signature, which
                      // still has three parts and decodes, so it is the algorithm that gets it
                      // refused.
                      const auto signed_ = token(unchanged);
                      const auto payload = signed_.substr(signed_.find('.'));
                      return jwt::base64::encode_url(R"({"alg":"none"})") +
                             payload.substr(0, payload.rfind('.') + 1);
                  },
                  kWrongAlgorithm},
        TokenCase{"OtherAlgorithm",
                  [] { return withHeader(token(unchanged), R"({"alg":"HS256"})"); },
                  kWrongAlgorithm},
        TokenCase{"NoAlgorithm", [] { return withHeader(token(unchanged), "{}"); }, kNoAlgorithm},
        TokenCase{"AlteredSignatureWithoutAudience",
                  [] { return withAlteredSignature(token([](auto& c) { c.erase("aud"); })); },
                  kMissingAudience},
        TokenCase{"ExpiredWithOtherAudience",
                  [] {
                      // Expired by one second and meant for another service: the lifetime is
                      // judged first, so the audience goes unmentioned.
                      return token([](auto& c) {
                          c["exp"] = integer(kNow - 1);
                          c["aud"] = text("other");
                      });
                  },
                  kExpired},
        TokenCase{"OtherAudienceAndIssuer",
                  [] {
                      // Both claims are wrong, and the audience is the one reported because it is
                      // compared before the issuer.
                      return token([](auto& c) {
                          c["aud"] = text("other");
                          c["iss"] = text("other");
                      });
                  },
                  kIncorrectAudience}),
    [](const auto& info) { return std::string(info.param.name); });

// A time claim that is no JSON number is a client's malformed token: refused with a challenge
// like the other lifetime refusals. The lifetime is judged before the signature, so these
// tokens need none.
TEST(TokenLifetime, TimeClaimThatIsNoNumberIsRefused) {
    const auto provider = preparedProvider(kSettings, fixedClock);
    // The text "1800000000" equals kNow, so it would be accepted if it were converted to a number;
    // the refusal has to come from its type. In the last payload nbf is kNow + 1, which alone
    // would give kNotYetValid, but the unreadable exp takes precedence.
    for (const char* payload : {
             R"({"exp": "1800000000"})",
             R"({"nbf": true})",
             R"({"exp": null})",
             R"({"exp": [1800000000]})",
             // Both claims are read before either is compared.
             R"({"nbf": 1800000001, "exp": "never"})",
         }) {
        const auto credentials = jwt::base64::encode_url(R"({"alg":"RS256"})") + "." +
                                 jwt::base64::encode_url(payload) + ".c2ln";
        expectOutcome(*provider, credentials, kInvalidLifetime);
    }
}

TEST(TokenLifetime, ReadsTheSystemClockInWholeSeconds) {
    // The clock the product reads, truncated to whole seconds. std::time may read a coarser
    // clock that lags it, so it cannot bound the product's reading.
    const auto second = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // Readings on both sides of the call let the second roll over in between without failing the
    // test: with 99 before and 100 after, either value is accepted for now.
    const auto before = second();
    const auto now = JwtAuthenticationProvider::currentSecond();
    const auto after = second();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);

    // No clock is passed, so the provider takes its default, currentSecond.
    const auto provider = preparedProvider(kSettings);
    // An hour's distance either way keeps a slow run from crossing the boundary; the exact
    // boundaries are covered with the fixed clock.
    expectOutcome(*provider, token([&](auto& c) { c["exp"] = integer(second() + 3600); }),
                  std::nullopt);
    expectOutcome(*provider, token([&](auto& c) { c["exp"] = integer(second() - 3600); }),
                  kExpired);
}

// A scalar "aud" is compared in its text form; an object never matches, not even by its type
// word.
TEST(TokenAudience, NumberMatchesItsPrintedForm) {
    // The settings are written out because settings() fixes the audience. Realm and scopes have to
    // be repeated as they are in kChallenge.
    const auto provider = preparedProvider(
        R"({"issuer": "https://tokens.example", "audience": "5", "realm": "plant-north",
            "scope": ["read", "write"], "verification": {"@RS256": {"keyFile": "$KEY"}}})",
        fixedClock);
    // The number 5 and the text "5" both match the audience "5", while 50 doesn't: the printed
    // form is compared whole, not by its beginning.
    expectOutcome(*provider, token([](auto& c) { c["aud"] = integer(5); }), std::nullopt);
    expectOutcome(*provider, token([](auto& c) { c["aud"] = text("5"); }), std::nullopt);
    expectOutcome(*provider, token([](auto& c) { c["aud"] = integer(50); }), kIncorrectAudience);

    // picojson prints an object as the word "object". With that word as the configured audience, a
    // comparison that simply used the printed form would accept an empty object here.
    const auto words = preparedProvider(
        R"({"issuer": "https://tokens.example", "audience": "object", "realm": "plant-north",
            "scope": ["read", "write"], "verification": {"@RS256": {"keyFile": "$KEY"}}})",
        fixedClock);
    expectOutcome(*words, token([](auto& c) { c["aud"] = picojson::value(picojson::object{}); }),
                  kIncorrectAudience);
}

// ---- Claim rules ----

struct ClaimCase {
    const char* name;
    std::string claims; // the "claims" setting
    // Applied to the valid claims before signing, so issuer, audience and signature are in order
    // and the claim rules decide.
    ClaimChange change;
    std::optional<Refusal> expected;
};

class ClaimRuleTest : public testing::TestWithParam<ClaimCase> {};

TEST_P(ClaimRuleTest, OneMatchingValueOfOneRuleIsEnough) {
    // The row's JSON becomes the value of the "claims" member, and settings() adds the brace that
    // closes the whole.
    const auto provider =
        preparedProvider(settings(R"(, "realm": "plant-north", "scope": ["read", "write"],
                                     "claims": )" +
                                  GetParam().claims),
                         fixedClock);
    expectOutcome(*provider, token(GetParam().change), GetParam().expected);
}

// One rule with two accepted values; a token needs just one of them.
const std::string kRoles = R"({"roles": ["operator", "engineer"]})";
// Two rules, either of which is enough: SecondRuleMatches has no "roles" at all and is accepted
// for its site.
const std::string kRolesOrSite = R"({"roles": ["operator", "engineer"], "site": ["north"]})";

// Captures a copy of the value, because the returned change runs later, inside the test, when the
// argument is gone.
ClaimChange roles(picojson::value value) {
    return [value](auto& c) { c["roles"] = value; };
}

// No rules and a rule without values are opposites: "{}" lets a token without roles pass, while an
// empty list for "roles" can't be matched and refuses "operator". In the Object row the member's
// name and its value are both "operator", yet neither counts, as only a text or an array's
// elements are compared. Matching heeds letter case, so "Operator" is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClaimRuleTest,
    testing::Values(
        ClaimCase{"String", kRoles, roles(text("operator")), std::nullopt},
        ClaimCase{"ArrayHoldingOne", kRoles,
                  roles(picojson::value(picojson::array{text("viewer"), text("engineer")})),
                  std::nullopt},
        ClaimCase{"OtherLetterCase", kRoles, roles(text("Operator")), kForbidden},
        ClaimCase{"Missing", kRoles, unchanged, kForbidden},
        ClaimCase{"Number", kRoles, roles(integer(5)), kForbidden},
        ClaimCase{"ArrayWithoutMatch", kRoles,
                  roles(picojson::value(picojson::array{integer(1), text("viewer")})), kForbidden},
        ClaimCase{"Object", kRoles,
                  roles(picojson::value(picojson::object{{"operator", text("operator")}})),
                  kForbidden},
        ClaimCase{"SecondRuleMatches", kRolesOrSite, [](auto& c) { c["site"] = text("north"); },
                  std::nullopt},
        ClaimCase{"NoRuleMatches", kRolesOrSite, [](auto& c) { c["site"] = text("south"); },
                  kForbidden},
        ClaimCase{"EmptyAcceptedSet", R"({"roles": []})", roles(text("operator")), kForbidden},
        ClaimCase{"NoRules", "{}", unchanged, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace korvane::plugins::webService::test
