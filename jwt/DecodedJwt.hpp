// A token split into its three parts, with header and payload parsed as JSON objects.
//
//     jwt::decoded_jwt<jwt::traits::kazuho_picojson> token(text); // throws on malformed text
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

template <typename Traits> class decoded_jwt {
public:
    using claim_type = basic_claim<Traits>;
    using object_type = typename Traits::object_type;

    // Throws std::invalid_argument for a wrong number of parts or a "crit" header member,
    // std::runtime_error for bad
    // base64url, jwt::error::invalid_json_exception for a part that is not JSON, and
    // jwt::error::bad_cast for JSON that is not an object.
    explicit decoded_jwt(std::string token);

    const std::string& get_token() const { return token_; }
    std::string_view get_header_base64() const { return view(0, headerEnd_); }
    std::string_view get_payload_base64() const {
        return view(headerEnd_ + 1, payloadEnd_ - headerEnd_ - 1);
    }
    std::string_view get_signature_base64() const { return view(payloadEnd_ + 1, npos); }
    // The signed bytes: the base64url header, a dot and the base64url payload.
    std::string_view get_signing_input() const { return view(0, payloadEnd_); }
    const std::string& get_signature() const { return signature_; }

    const object_type& get_header_json() const { return header_; }
    const object_type& get_payload_json() const { return payload_; }

    bool has_header_claim(const std::string& name) const { return header_.count(name) != 0; }
    bool has_payload_claim(const std::string& name) const { return payload_.count(name) != 0; }
    // Throw jwt::error::claim_not_present_exception when the claim is absent.
    claim_type get_header_claim(const std::string& name) const;
    claim_type get_payload_claim(const std::string& name) const;

    // Header "alg" and "kid" as strings; absent throws claim_not_present_exception, another
    // type jwt::error::bad_cast.
    const std::string& get_algorithm() const;
    const std::string& get_key_id() const;

private:
    static constexpr std::size_t npos = std::string::npos;
    std::string_view view(std::size_t pos, std::size_t count) const {
        return std::string_view(token_).substr(pos, count);
    }

    std::string token_;
    std::size_t headerEnd_;
    std::size_t payloadEnd_;
    object_type header_;
    object_type payload_;
    std::string signature_;
};

extern template class decoded_jwt<traits::kazuho_picojson>;

} // namespace jwt
