#include "jwt/Jwks.hpp"

#include "jwt/Errors.hpp"

namespace jwt {

template <typename Traits>
const typename Traits::value_type& jwk<Traits>::member(const char* name) const {
    const auto it = members_.find(name);
    if (it == members_.end()) {
        throw error::claim_not_present_exception();
    }
    return it->second;
}

template <typename Traits> const typename jwk<Traits>::string_type& jwk<Traits>::get_use() const {
    return Traits::as_string(member("use"));
}

template <typename Traits>
const typename jwk<Traits>::string_type& jwk<Traits>::get_algorithm() const {
    return Traits::as_string(member("alg"));
}

template <typename Traits>
const typename jwk<Traits>::string_type& jwk<Traits>::get_key_id() const {
    return Traits::as_string(member("kid"));
}

template <typename Traits>
const typename jwk<Traits>::string_type& jwk<Traits>::get_x5c_key_value() const {
    const auto& chain = Traits::as_array(member("x5c"));
    if (chain.empty()) {
        throw error::claim_not_present_exception();
    }
    return Traits::as_string(chain.front());
}

template <typename Traits> jwks<Traits>::jwks(const std::string& text) {
    typename Traits::value_type document;
    if (!Traits::parse(document, text)) {
        throw error::invalid_json_exception();
    }
    const auto& members = Traits::as_object(document);
    const auto keys = members.find("keys");
    if (keys == members.end()) {
        throw error::invalid_json_exception();
    }
    for (const auto& key : Traits::as_array(keys->second)) {
        keys_.emplace_back(Traits::as_object(key));
    }
}

template class jwk<traits::kazuho_picojson>;
template class jwks<traits::kazuho_picojson>;

} // namespace jwt
