#pragma once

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

// Credentials that do not pass: what kind of refusal it is, the plain-text message and the
// WWW-Authenticate challenge line to send with it. The request handling answers `badRequest`
// with 400, `unauthorized` with 401, `forbidden` with 403 and `unavailable` (the keys to judge
// the credentials are missing, not the credentials at fault) with 503 and Retry-After.
//
//     throw AuthenticationError(AuthenticationError::Kind::unauthorized,
//                               "authentication required", provider.challenge({}, {}));
class AuthenticationError : public std::runtime_error {
public:
    enum class Kind { badRequest, unauthorized, forbidden, unavailable };

    AuthenticationError(Kind kind, std::string_view message, std::string challenge)
        : std::runtime_error(std::string(message)), kind(kind), challenge(std::move(challenge)) {}

    std::string_view message() const noexcept { return what(); }

    Kind kind;
    std::string challenge;
    // For a refusal of a token that passed every other check (forbidden): whom it came from.
    std::shared_ptr<const Principal> principal;
};

} // namespace korvane::plugins::webService
