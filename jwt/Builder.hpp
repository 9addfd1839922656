// Makes signed tokens: for tests and for tools that issue tokens, not for the request path.
//
//     std::string token = jwt::create()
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

class builder {
public:
    using value_type = picojson::value;

    builder& set_header_claim(const std::string& name, value_type value);
    builder& set_payload_claim(const std::string& name, value_type value);
    builder& set_type(const std::string& type) { return set_header_claim("typ", value_type(type)); }
    builder& set_key_id(const std::string& id) { return set_header_claim("kid", value_type(id)); }

    std::string sign(const algorithm::algo_base& algorithm, std::error_code& ec) const;
    std::string sign(const algorithm::algo_base& algorithm) const;

private:
    picojson::object header_;
    picojson::object payload_;
};

inline builder create() {
    return builder();
}

} // namespace jwt
