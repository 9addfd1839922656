// A JSON Web Key Set read from text: the "keys" array of JWK objects, in order.
//
//     for (const auto& key : jwt::parse_jwks(text)) {
//         if (key.has_use() && key.get_use() != "sig") continue;
//         jwt::helper::evp_pkey_handle publicKey = key.get_public_key();
//         ... key.get_algorithm(), key.get_key_id()
//     }
//
// Reading throws jwt::error::invalid_json_exception for text that is not JSON or has no "keys",
// and jwt::error::bad_cast when the document, "keys" or one of its elements has the wrong type.
// A member asked for that is absent throws claim_not_present_exception, one of the wrong type
// bad_cast.
#pragma once

#include <string>
#include <vector>

#include "jwt/Keys.hpp"
#include "jwt/Traits.hpp"

namespace jwt {

class jwk {
public:
    explicit jwk(picojson::object members) : members_(std::move(members)) {}

    bool has_member(const char* name) const { return members_.count(name) != 0; }
    bool has_use() const { return has_member("use"); }
    const std::string& get_use() const;
    const std::string& get_algorithm() const;
    const std::string& get_key_id() const;
    // The first certificate of "x5c" (standard base64 of DER); an empty array counts as absent.
    const std::string& get_x5c_key_value() const;
    // The string member of that name; throws std::runtime_error saying that it is missing or
    // not a string.
    const std::string& get_string(const char* name) const;
    // The public key: that of the first "x5c" certificate when there is "x5c", otherwise made
    // from the members of the key type "kty" (RFC 7518, RFC 8037): "RSA" from "n" and "e";
    // "EC" from "crv", "x" and "y"; "OKP" from "crv" and "x", where "crv" is the JWK curve of an
    // ECDSA or EdDSA entry of the algorithm table (jwt/Algorithms.hpp). Throws
    // std::runtime_error naming the member that is missing or unusable.
    helper::evp_pkey_handle get_public_key() const;

private:
    const picojson::value& member(const char* name) const;

    picojson::object members_;
};

class jwks {
public:
    using const_iterator = std::vector<jwk>::const_iterator;

    explicit jwks(const std::string& text);

    const_iterator begin() const { return keys_.begin(); }
    const_iterator end() const { return keys_.end(); }

private:
    std::vector<jwk> keys_;
};

inline jwks parse_jwks(const std::string& text) {
    return jwks(text);
}

} // namespace jwt
