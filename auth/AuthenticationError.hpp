#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::plugins::webService {

class Principal;

// The message of a refusal that tells nothing more: a token whose issuer or signature is wrong, or
// one that may not do what it asks.
inline constexpr std::string_view kAccessDenied = "access denied";

// Credentials that do not pass: what kind of refusal it is, why (for the Server's own figures and
// log, never for the client), the plain-text message and the WWW-Authenticate challenge line to
// send with it. The request handling answers `badRequest` with 400, `unauthorized` with 401,
// `forbidden` with 403 and `unavailable` (the keys to judge the credentials are missing, not the
// credentials at fault) with 503 and Retry-After.
//
//     throw AuthenticationError(AuthenticationError::Kind::unauthorized,
//                               AuthenticationError::Reason::noToken,
//                               "authentication required", provider.challenge({}, {}));
class AuthenticationError : public std::runtime_error {
public:
    enum class Kind { badRequest, unauthorized, forbidden, unavailable };
    // A fixed list, so that counting refusals by reason stays bounded whatever clients send.
    enum class Reason {
        noToken,            // no Authorization field
        malformed,          // a second field, another scheme, a token that does not decode
        expired,            // past "exp"
        notYetValid,        // before "nbf"
        audience,           // no "aud", or not this Server's
        issuer,             // no "iss", or not the configured issuer
        unknownKey,         // a "kid" the key set lacks
        signature,          // a signature that does not verify with its key
        algorithm,          // no "alg", or one its key does not allow ("none", another key type)
        keysUnavailable,    // no keys yet to judge the token with
        claims,             // refused by the claim rules
        accessRule,         // the access rules do not let the principal do what it asks
        certificateBinding, // bound to a client certificate the connection lacks, or unbound
                            // where binding is required
        budget,             // past the client's request budget (counted with these, not thrown)
    };
    static constexpr std::size_t kReasons = static_cast<std::size_t>(Reason::budget) + 1;

    AuthenticationError(Kind kind, Reason reason, std::string_view message, std::string challenge)
        : std::runtime_error(std::string(message)), kind(kind), reason(reason),
          challenge(std::move(challenge)) {}

    std::string_view message() const noexcept { return what(); }

    Kind kind;
    Reason reason;
    std::string challenge;
    // The check's own words where the reason alone does not say it ("invalid signature"), for
    // the access log; never told to the client.
    std::string detail;
    // For a refusal of a token that passed every other check (forbidden): whom it came from.
    std::shared_ptr<const Principal> principal;
};

} // namespace korvane::plugins::webService
