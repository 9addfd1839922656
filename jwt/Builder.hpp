// Makes signed tokens: for tests and for tools that issue tokens, not for the request path.
//
//     std::string token = jwt::create<jwt::traits::kazuho_picojson>()
//                             .set_type("JWT")
//                             .set_key_id("key-1")
//                             .set_payload_claim("iss", picojson::value("plant"))
//                             .set_payload_claim("exp", picojson::value(std::int64_t{1900000000}))
//                             .sign(*jwt::algorithm::make_signer("ES256", privatePem));
//
// sign sets the header "alg" to the algorithm's name, serialises header and payload as JSON,
// and joins the base64url header, payload and signature with dots. It throws the algorithm's
// error as a std::system_error (the form with a std::error_code fills it instead).
#pragma once

#include <string>
#include <system_error>

#include "jwt/Algorithms.hpp"
#include "jwt/Traits.hpp"

namespace jwt {

template <typename Traits> class builder {
public:
    using value_type = typename Traits::value_type;

    builder& set_header_claim(const std::string& name, value_type value);
    builder& set_payload_claim(const std::string& name, value_type value);
    builder& set_type(const std::string& type) { return set_header_claim("typ", value_type(type)); }
    builder& set_key_id(const std::string& id) { return set_header_claim("kid", value_type(id)); }

    std::string sign(const algorithm::algo_base& algorithm, std::error_code& ec) const;
    std::string sign(const algorithm::algo_base& algorithm) const;

private:
    typename Traits::object_type header_;
    typename Traits::object_type payload_;
};

template <typename Traits> builder<Traits> create() {
    return builder<Traits>();
}

extern template class builder<traits::kazuho_picojson>;

} // namespace jwt
