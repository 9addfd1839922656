/*
 * Text lookups go through the claims accessor, so a Principal without a token needs no separate
 * case.
 */
#include "auth/Principal.hpp"

namespace korvane::plugins::webService {

const picojson::object& Principal::claims() const {
    // Static, so the returned reference stays valid after the call.
    static const picojson::object kNone;
    return token_ ? token_->get_payload_json() : kNone;
}

std::string_view Principal::textClaim(const std::string& name) const {
    const picojson::object& all = claims();
    const auto it = all.find(name);
    if (it == all.end() || !it->second.is<std::string>()) {
        return {};
    }
    // The view borrows the payload's string and must not outlive it.
    return it->second.get<std::string>();
}

} // namespace korvane::plugins::webService
