// A JSON Web Key Set read from text: the "keys" array of JWK objects, in order.
//
//     for (const auto& key : jwt::parse_jwks<jwt::traits::kazuho_picojson>(text)) {
//         if (key.has_use() && key.get_use() != "sig") continue;
//         std::string pem = jwt::helper::convert_base64_der_to_pem(key.get_x5c_key_value());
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

#include "jwt/Traits.hpp"

namespace jwt {

template <typename Traits> class jwk {
public:
    using string_type = typename Traits::string_type;

    explicit jwk(typename Traits::object_type members) : members_(std::move(members)) {}

    bool has_use() const { return members_.count("use") != 0; }
    const string_type& get_use() const;
    const string_type& get_algorithm() const;
    const string_type& get_key_id() const;
    // The first certificate of "x5c" (standard base64 of DER); an empty array counts as absent.
    const string_type& get_x5c_key_value() const;

private:
    const typename Traits::value_type& member(const char* name) const;

    typename Traits::object_type members_;
};

template <typename Traits> class jwks {
public:
    using const_iterator = typename std::vector<jwk<Traits>>::const_iterator;

    explicit jwks(const std::string& text);

    const_iterator begin() const { return keys_.begin(); }
    const_iterator end() const { return keys_.end(); }

private:
    std::vector<jwk<Traits>> keys_;
};

template <typename Traits> jwks<Traits> parse_jwks(const std::string& text) {
    return jwks<Traits>(text);
}

extern template class jwk<traits::kazuho_picojson>;
extern template class jwks<traits::kazuho_picojson>;

} // namespace jwt
