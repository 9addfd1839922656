#pragma once

#include "auth/AbstractAuthenticationProvider.hpp"

#include <span>
#include <string_view>

namespace korvane::plugins::webService {

// Checks a request's credentials with the provider. `authorization` holds the values of the
// request's Authorization header fields in request order; the first two are enough, since a
// second one is refused; `clientThumbprint` is that of the connection's client certificate (empty
// without one), which a token bound to a certificate must match. Returns whom the request comes
// from when it may proceed, else throws AuthenticationError with the provider's challenge:
//
//     checkAuthorization(provider, std::array<std::string_view, 1>{"Bearer eyJ..."});
Principal checkAuthorization(const AbstractAuthenticationProvider& provider,
                             std::span<const std::string_view> authorization,
                             std::string_view clientThumbprint = {});

} // namespace korvane::plugins::webService
