/*
 * Takes the Authorization values of a request through the checks of their form, then passes the
 * bare credentials to the provider and tests the resulting principal against the client
 * certificate. Every failure leaves as an exception, so a returned principal has passed both
 * provider checks.
 */
#include "auth/Authorization.hpp"

#include "auth/AuthenticationError.hpp"
#include "text/Ascii.hpp"

namespace korvane::plugins::webService {

namespace {

constexpr std::string_view kInvalidRequest = "invalid_request";
constexpr std::string_view kAuthenticationRequired = "authentication required";

} // namespace

Principal checkAuthorization(const AbstractAuthenticationProvider& provider,
                             std::span<const std::string_view> authorization,
                             std::string_view clientThumbprint) {
    using Kind = AuthenticationError::Kind;
    using Reason = AuthenticationError::Reason;
    if (authorization.size() > 1) {
        constexpr std::string_view duplicate = "duplicate Authorization header";
        throw AuthenticationError(Kind::badRequest, Reason::malformed, duplicate,
                                  provider.challenge(kInvalidRequest, duplicate));
    }
    if (authorization.empty()) {
        throw AuthenticationError(Kind::unauthorized, Reason::noToken, kAuthenticationRequired,
                                  provider.challenge({}, {}));
    }
    const std::string_view value = authorization.front();
    // An empty field is a malformed request (400), while an absent one above merely asks for
    // credentials (401); both count as noToken.
    if (value.empty()) {
        throw AuthenticationError(
            Kind::badRequest, Reason::noToken, kAuthenticationRequired,
            provider.challenge(kInvalidRequest, "empty authentication field"));
    }
    // The scheme word is compared without regard to ASCII letter case.
    const auto scheme = provider.scheme();
    // The length test comes first because it keeps the index of the separator in range. For
    // "Bearer", six characters, the value needs at least seven, and the credentials start at index
    // 7. "Bearer " alone passes on empty credentials for the provider to judge.
    if (value.size() <= scheme.size() ||
        !korvane::text::equalIgnoringCase(value.substr(0, scheme.size()), scheme) ||
        value[scheme.size()] != ' ') {
        constexpr std::string_view unsupported = "unsupported authentication scheme";
        throw AuthenticationError(Kind::badRequest, Reason::malformed, unsupported,
                                  provider.challenge(kInvalidRequest, unsupported));
    }
    Principal principal = provider.authenticate(value.substr(scheme.size() + 1));
    provider.checkBinding(principal, clientThumbprint);
    return principal;
}

} // namespace korvane::plugins::webService
