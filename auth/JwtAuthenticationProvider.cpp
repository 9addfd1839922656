/*
 * Authenticates bearer tokens in JWT form against a configured issuer, audience, key verification
 * and optional claim condition. loadConfig must succeed before prepare, which readies the keys and
 * composes the challenge, and only then can tokens be judged. authenticate runs a chain of checks
 * that return on success and throw on the first failure, and wraps the verified token in a
 * Principal. checkBinding is a separate later step, because it also needs the certificate of the
 * connection. The refusals differ in what they tell the client and what they keep for the log.
 */
#include "auth/JwtAuthenticationProvider.hpp"

#include <chrono>
#include <new>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include <korvane/utils/core/time_point.hpp>

#include "auth/AuthenticationError.hpp"
#include "auth/TextRules.hpp"
#include "jwt/Lifetime.hpp"
#include "verification/VerificationOutcome.hpp"
#include "verification/loadTokenVerification.hpp"

namespace korvane::plugins::webService {

using utils::json::decoder::Object;
using utils::json::decoder::throwWithLocation;
using utils::json::decoder::Value;

namespace {

constexpr std::string_view kInvalidToken = "invalid_token";

// A claim's value, or null when the payload lacks it.
const picojson::value* findClaim(const JwtAuthenticationProvider::Token& token,
                                 const std::string& name) {
    const auto& payload = token.get_payload_json();
    const auto it = payload.find(name);
    return it == payload.end() ? nullptr : &it->second;
}

// Compares a claim in its text form (a number as printed, "true", ...). An array matches when
// one of its string elements is the text; an object never does.
bool claimTextEquals(const picojson::value& value, const std::string& expected) {
    if (value.is<std::string>()) {
        return value.get<std::string>() == expected;
    }
    // One matching element is enough, so an "aud" of ["a", "b"] matches a configured "b". Elements
    // that are not strings are passed over rather than printed and compared.
    if (value.is<picojson::array>()) {
        for (const auto& element : value.get<picojson::array>()) {
            if (element.is<std::string>() && element.get<std::string>() == expected) {
                return true;
            }
        }
        return false;
    }
    // Here a number is compared as printed, so the claim 42 matches the configured text "42".
    return !value.is<picojson::object>() && value.to_str() == expected;
}

} // namespace

// Gives whole seconds since the Unix epoch, the unit of the "exp" and "nbf" claims. The integer
// division drops the fraction: 25'000'000 ticks give 2.
std::int64_t JwtAuthenticationProvider::currentSecond() {
    const auto now =
        std::chrono::time_point_cast<utils::core::TimeTicks>(std::chrono::system_clock::now());
    return now.time_since_epoch().count() / 10'000'000;
}

// checkLifetime calls the clock anew for each token, from whichever request thread is running, so
// it must bear concurrent calls.
JwtAuthenticationProvider::JwtAuthenticationProvider(Clock clock) : clock(clock) {}

JwtAuthenticationProvider::~JwtAuthenticationProvider() = default;

// Members may come in any order, so each is checked alone in the loop, and what concerns the whole
// object waits until after it. An error in a value points at that value, a missing member at the
// object.
void JwtAuthenticationProvider::loadConfig(const Object& config) {
    for (auto& member : config) {
        const auto& name = member.name;
        const auto& value = member.value;
        if (name == "scope") {
            for (auto& element : value.asArray()) {
                const auto scope = element.asString<std::string_view>();
                if (scope.empty()) {
                    throwWithLocation(element.location(),
                                      std::runtime_error("empty scope name in web service server "
                                                         "authentication: "));
                }
                if (auto reason = validateTokenText(scope)) {
                    throwWithLocation(element.location(),
                                      std::runtime_error("invalid scope name in web service server "
                                                         "authentication: " +
                                                         *reason));
                }
                // Joins the names with single blanks, so "read" and "write" become "read write".
                // The result goes into the challenge; authenticate does not compare it with the
                // token.
                if (!scopes.empty()) {
                    scopes.push_back(' ');
                }
                scopes.append(scope);
            }
        } else if (name == "issuer") {
            issuer = value.asString();
            if (issuer.empty()) {
                throwWithLocation(value.location(),
                                  std::runtime_error("empty issuer in web service server "
                                                     "authentication"));
            }
        } else if (name == "audience") {
            audience = value.asString();
            if (audience.empty()) {
                throwWithLocation(value.location(),
                                  std::runtime_error("empty audience in web service server "
                                                     "authentication"));
            }
        } else if (name == "claims") {
            claims = ClaimCondition::load(value.asObject());
        } else if (name == "requireBoundTokens") {
            // Checked before asBoolean so that a value of another type gets this message, which
            // names the setting.
            if (value.getType() != Value::Type::boolean) {
                throwWithLocation(value.location(),
                                  std::runtime_error("\"requireBoundTokens\" of web service "
                                                     "server authentication must be true or "
                                                     "false"));
            }
            requireBoundTokens = value.asBoolean();
        } else if (name == "verification") {
            verification = loadTokenVerification(value);
        } else {
            loadCommonParameter(name, value);
        }
    }
    // An empty value was refused in the loop, so empty here can only mean that the member was
    // absent.
    if (issuer.empty()) {
        throwWithLocation(
            config.location(),
            std::runtime_error("missing issuer in web service server authentication"));
    }
    if (audience.empty()) {
        throwWithLocation(config.location(), std::runtime_error("missing audience in web service "
                                                                "server authentication"));
    }
    if (!verification) {
        throwWithLocation(config.location(), std::runtime_error("missing verification in web "
                                                                "service server authentication"));
    }
    // Has to wait for the end of the loop, since "verification" may stand before "issuer" in the
    // configuration.
    verification->expectIssuer(issuer);
}

// Needs a successful loadConfig, which guarantees that `verification` is set. If preparing the
// keys throws, no challenge line is composed.
void JwtAuthenticationProvider::prepare() {
    verification->prepare();
    buildChallengeHeader(challengeParameters());
}

void JwtAuthenticationProvider::startWatching(LogLine log) {
    verification->startWatching(std::move(log));
}

void JwtAuthenticationProvider::stopWatching() {
    // A Server whose configuration failed half-way may be cleaned up without a verification.
    if (verification) {
        verification->stopWatching();
    }
}

// An empty result makes buildChallengeHeader leave the scope parameter out altogether.
std::string JwtAuthenticationProvider::challengeParameters() const {
    if (scopes.empty()) {
        return {};
    }
    return "scope=\"" + scopes + "\"";
}

std::string_view JwtAuthenticationProvider::scheme() const {
    return "Bearer";
}

// The order matters: until verifySignature returns, the claims are only what the sender wrote. The
// checks before it can do no more than refuse, and a Principal is made only after it, so the 403
// of checkClaims, which names the principal, concerns a token whose signature was verified.
Principal JwtAuthenticationProvider::authenticate(std::string_view credentials) const {
    Token token = decodeToken(credentials);
    checkLifetime(token);
    checkAudience(token);
    checkIssuer(token);
    verifySignature(token);
    // The token is moved from here on; later checks must read the claims through the principal.
    Principal principal(std::move(token));
    checkClaims(principal);
    return principal;
}

JwtAuthenticationProvider::Token
JwtAuthenticationProvider::decodeToken(std::string_view credentials) const {
    try {
        return Token(std::string(credentials));
    } catch (const std::bad_alloc&) {
        // Says nothing about the token: the kit answers 503.
        throw;
    } catch (...) {
        // The decoder's own exception is dropped, whatever its type, and refuse throws the
        // replacement, so no path leaves this function without a token or an exception.
        refuse(AuthenticationError::Kind::unauthorized, AuthenticationError::Reason::malformed,
               "invalid JSON web token", kInvalidToken, "invalid JSON web token");
    }
}

void JwtAuthenticationProvider::checkLifetime(const Token& token) const {
    jwt::lifetime lifetime = jwt::lifetime::valid;
    // Only std::bad_cast is turned into a refusal here; any other exception passes through to the
    // caller.
    try {
        lifetime = jwt::check_lifetime(token.get_payload_json(), clock());
    } catch (const std::bad_cast&) {
        refuse(AuthenticationError::Kind::unauthorized, AuthenticationError::Reason::malformed,
               "authorization token lifetime is not a number", kInvalidToken, "invalid lifetime");
    }
    if (lifetime == jwt::lifetime::not_yet_valid) {
        refuse(AuthenticationError::Kind::unauthorized, AuthenticationError::Reason::notYetValid,
               "authorization token not valid yet", kInvalidToken, "token not valid yet");
    }
    if (lifetime == jwt::lifetime::expired) {
        refuse(AuthenticationError::Kind::unauthorized, AuthenticationError::Reason::expired,
               "authorization token expired", kInvalidToken, "token expired");
    }
}

// The two refusals use different texts for the body and the challenge. The body may quote "aud",
// but challenge() does not escape its message, so that one has to do without quotes.
void JwtAuthenticationProvider::checkAudience(const Token& token) const {
    const auto* claim = findClaim(token, "aud");
    if (claim == nullptr) {
        refuse(AuthenticationError::Kind::unauthorized, AuthenticationError::Reason::audience,
               "authorization token does not contain an \"aud\" (audience) claim", kInvalidToken,
               "missing audience claim");
    }
    if (!claimTextEquals(*claim, audience)) {
        refuse(AuthenticationError::Kind::unauthorized, AuthenticationError::Reason::audience,
               "authorization token was issued for a different service (audience)", kInvalidToken,
               "incorrect audience");
    }
}

void JwtAuthenticationProvider::checkIssuer(const Token& token) const {
    const auto* claim = findClaim(token, "iss");
    if (claim == nullptr) {
        refuse(AuthenticationError::Kind::unauthorized, AuthenticationError::Reason::issuer,
               "authorization token does not contain an \"iss\" (issuer) claim", kInvalidToken,
               "missing issuer claim");
    }
    // Unlike a missing issuer, a wrong one is not explained: the body says only "access denied",
    // and the empty message keeps error_message out of the challenge. The reason code still
    // records it for the log.
    if (!claimTextEquals(*claim, issuer)) {
        refuse(AuthenticationError::Kind::unauthorized, AuthenticationError::Reason::issuer,
               kAccessDenied, kInvalidToken, {});
    }
}

// Translates each way the verification can fail into its own reason. Handlers are tried from top
// to bottom, so the one for std::exception must stay last; placed earlier, it would also take
// std::bad_alloc and blame the token for a lack of memory.
void JwtAuthenticationProvider::verifySignature(const Token& token) const {
    try {
        verification->verify(token);
    } catch (const KeysNotAvailable&) {
        // No error code: the token may be good, and a client told "invalid_token" would drop it.
        refuse(AuthenticationError::Kind::unavailable, AuthenticationError::Reason::keysUnavailable,
               "the keys to check the token are not available yet", {}, "keys not available yet");
    } catch (const UnknownKeyId&) {
        // The client gets the same answer as for a bad signature; only the reason tells the two
        // apart.
        refuse(AuthenticationError::Kind::unauthorized, AuthenticationError::Reason::unknownKey,
               kAccessDenied, kInvalidToken, {});
    } catch (const SignatureRefused& refused) {
        // Causes other than a disallowed algorithm are all counted as a bad signature.
        refuseSignature(refused.cause == SignatureRefused::Cause::algorithm
                            ? AuthenticationError::Reason::algorithm
                            : AuthenticationError::Reason::signature,
                        refused.what());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& unexpected) {
        // Whatever else the check throws refuses the token too, never the request with a 500.
        refuseSignature(AuthenticationError::Reason::signature, unexpected.what());
    }
}

// Builds the error itself instead of calling refuse, which has no way to set `detail`.
void JwtAuthenticationProvider::refuseSignature(AuthenticationError::Reason reason,
                                                std::string_view detail) const {
    // The client is told no more than "access denied"; the verifier's words go to the access log.
    AuthenticationError error(AuthenticationError::Kind::unauthorized, reason, kAccessDenied,
                              challenge(kInvalidToken, {}));
    error.detail = detail;
    throw error;
}

void JwtAuthenticationProvider::checkClaims(const Principal& principal) const {
    // The emptiness test is needed because a condition without claims matches nothing: without it,
    // leaving out "claims" would refuse every token rather than accept all.
    if (!claims.empty() && !claims.matches(principal.claims())) {
        refuseScope(principal, AuthenticationError::Reason::claims);
    }
}

// Expects a principal from authenticate, since it trusts the "cnf" claim as read. Returning means
// the token either carries the thumbprint of this connection's certificate or names none while
// none is required.
void JwtAuthenticationProvider::checkBinding(const Principal& principal,
                                             std::string_view clientThumbprint) const {
    // Always throws, and the steps below depend on that: after the type checks they read the value
    // as an object or a string without testing again.
    const auto refuseBinding = [this](std::string_view description) {
        refuse(AuthenticationError::Kind::unauthorized,
               AuthenticationError::Reason::certificateBinding, description, kInvalidToken,
               description);
    };
    const auto cnf = principal.claims().find("cnf");
    if (cnf == principal.claims().end()) {
        if (requireBoundTokens) {
            refuseBinding("token not bound to a client certificate");
        }
        return;
    }
    // A confirmation claim that cannot be read binds the token to nothing it could be used with.
    if (!cnf->second.is<picojson::object>()) {
        refuseBinding("unreadable confirmation claim");
    }
    const picojson::object& confirmation = cnf->second.get<picojson::object>();
    const auto thumbprint = confirmation.find("x5t#S256");
    // A confirmation without this member counts as not bound to a certificate, just like a token
    // with no "cnf" at all, so the same setting decides.
    if (thumbprint == confirmation.end()) {
        if (requireBoundTokens) {
            refuseBinding("token not bound to a client certificate");
        }
        return;
    }
    if (!thumbprint->second.is<std::string>()) {
        refuseBinding("unreadable confirmation claim");
    }
    // Tested before the comparison so that the log can tell a missing certificate from a different
    // one. It also means that a token with an empty thumbprint cannot match a connection without a
    // certificate.
    if (clientThumbprint.empty()) {
        refuseBinding("token bound to a client certificate the connection did not present");
    }
    // An exact text comparison, so both sides must use the same base64url form; a padded
    // thumbprint would not match an unpadded one.
    if (thumbprint->second.get<std::string>() != clientThumbprint) {
        refuseBinding("token bound to another client certificate");
    }
}

// The single exit for refusals that need neither a detail nor a principal. `message` becomes the
// plain text of the answer, while the code and `errorMessage` go into the challenge, where an
// empty one is left out.
void JwtAuthenticationProvider::refuse(AuthenticationError::Kind kind,
                                       AuthenticationError::Reason reason, std::string_view message,
                                       std::string_view errorCode,
                                       std::string_view errorMessage) const {
    throw AuthenticationError(kind, reason, message, challenge(errorCode, errorMessage));
}

} // namespace korvane::plugins::webService
