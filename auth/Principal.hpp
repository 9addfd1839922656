#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <picojson.h>

#include "verification/AbstractTokenVerification.hpp"

namespace korvane::plugins::webService {

// Whom a request comes from once its credentials have passed: the verified token, whose claims
// the access rules test and the audit trail names. A default Principal has no claims (a scheme
// without tokens).
//
//     const Principal principal = provider.authenticate(credentials);
//     principal.claims().count("roles");
//     principal.textClaim("sub"); // "" when absent or not a text
class Principal {
public:
    Principal() = default;
    explicit Principal(DecodedToken token) : token_(std::move(token)) {}

    // The token's payload claims (empty without a token).
    const picojson::object& claims() const;
    // A claim that is a text, or empty.
    std::string_view textClaim(const std::string& name) const;

private:
    std::optional<DecodedToken> token_;
};

} // namespace korvane::plugins::webService
