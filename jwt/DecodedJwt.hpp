// A token split into its three parts, with header and payload parsed as JSON objects.
//
//     jwt::decoded_jwt token(text);           // throws on malformed text
//     token.get_algorithm();                  // header "alg"
//     token.get_payload_json().count("aud");  // payload claims as a name-to-value map
//
// Decoding checks the form only: three dot-separated parts, base64url header and payload that
// are JSON objects, a base64url signature, each in its one canonical spelling, and no "crit"
// header member (no extension is understood). Nothing is trusted before a verifier has checked
// it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "jwt/Traits.hpp"

namespace jwt {

class decoded_jwt {
public:
    // Throws std::invalid_argument for a wrong number of parts or a "crit" header member,
    // std::runtime_error for bad base64url, jwt::error::invalid_json_exception for a part that
    // is not JSON, and jwt::error::bad_cast for JSON that is not an object.
    explicit decoded_jwt(std::string token);

    const std::string& get_token() const { return token_; }
    // The signed bytes: the base64url header, a dot and the base64url payload.
    std::string_view get_signing_input() const {
        return std::string_view(token_).substr(0, payloadEnd_);
    }
    const std::string& get_signature() const { return signature_; }

    const picojson::object& get_payload_json() const { return payload_; }

    // Header "alg" and "kid" as strings; absent throws claim_not_present_exception, another
    // type jwt::error::bad_cast.
    const std::string& get_algorithm() const;
    const std::string& get_key_id() const;

private:
    std::string token_;
    std::size_t payloadEnd_;
    picojson::object header_;
    picojson::object payload_;
    std::string signature_;
};

} // namespace jwt
