#include "jwt/Jwks.hpp"

#include <stdexcept>
#include <string_view>

#include "jwt/Algorithms.hpp"
#include "jwt/Base64.hpp"
#include "jwt/Errors.hpp"
#include "text/LogText.hpp"

namespace jwt {

using traits::kazuho_picojson;

const picojson::value& jwk::member(const char* name) const {
    const auto it = members_.find(name);
    if (it == members_.end()) {
        throw error::claim_not_present_exception();
    }
    return it->second;
}

const std::string& jwk::get_use() const {
    return kazuho_picojson::as_string(member("use"));
}

const std::string& jwk::get_algorithm() const {
    return kazuho_picojson::as_string(member("alg"));
}

const std::string& jwk::get_key_id() const {
    return kazuho_picojson::as_string(member("kid"));
}

const std::string& jwk::get_x5c_key_value() const {
    const auto& chain = kazuho_picojson::as_array(member("x5c"));
    if (chain.empty()) {
        throw error::claim_not_present_exception();
    }
    return kazuho_picojson::as_string(chain.front());
}

const std::string& jwk::get_string(const char* name) const {
    const auto it = members_.find(name);
    if (it == members_.end()) {
        throw std::runtime_error(std::string("missing \"") + name + "\"");
    }
    if (kazuho_picojson::get_type(it->second) != json::type::string) {
        throw std::runtime_error(std::string("\"") + name + "\" is not a string");
    }
    return kazuho_picojson::as_string(it->second);
}

using korvane::text::quotedForLog;

namespace {

[[noreturn]] void unusable(const std::string& what) {
    throw std::runtime_error(what);
}

// The algorithm of that family whose keys are on the JWK curve `name`.
const algorithm::algorithm_entry* curve(algorithm::key_family family, const std::string& name) {
    const algorithm::algorithm_entry* entry = algorithm::find_jwk_curve(family, name);
    if (entry == nullptr) {
        unusable("curve " + quotedForLog(name) + " is not supported");
    }
    return entry;
}

} // namespace

helper::evp_pkey_handle jwk::get_public_key() const {
    if (has_member("x5c")) {
        const auto& chain = members_.at("x5c");
        if (kazuho_picojson::get_type(chain) != json::type::array) {
            unusable("\"x5c\" is not an array");
        }
        if (kazuho_picojson::as_array(chain).empty()) {
            unusable("\"x5c\" is empty");
        }
        const auto& first = kazuho_picojson::as_array(chain).front();
        if (kazuho_picojson::get_type(first) != json::type::string) {
            unusable("the first element of \"x5c\" is not a string");
        }
        std::string pem;
        try {
            pem = helper::convert_base64_der_to_pem(kazuho_picojson::as_string(first));
        } catch (const std::exception& e) {
            unusable(std::string("the first element of \"x5c\" is no base64 DER certificate: ") +
                     e.what());
        }
        std::error_code ec;
        auto key = helper::load_public_key_from_string(pem, ec);
        error::throw_if_error(ec);
        return key;
    }
    // The bytes of a base64url member, which must not be empty.
    const auto decoded = [this](const char* name) {
        const std::string& text = get_string(name);
        std::string bytes;
        try {
            bytes = base64::decode_url(text);
        } catch (const std::runtime_error& e) {
            unusable(quotedForLog(name) + " is not base64url: " + e.what());
        }
        if (bytes.empty()) {
            unusable(quotedForLog(name) + " is empty");
        }
        return bytes;
    };
    const std::string& type = get_string("kty");
    helper::evp_pkey_handle key;
    if (type == "RSA") {
        key = helper::rsa_public_key(decoded("n"), decoded("e"));
    } else if (type == "EC") {
        const std::string& name = get_string("crv");
        const algorithm::algorithm_entry* found = curve(algorithm::key_family::ecdsa, name);
        // A coordinate must be as long as the field; some issuers drop leading zero bytes,
        // which are put back.
        const std::size_t size = found->field_size();
        const auto coordinate = [&](const char* member) {
            std::string bytes = decoded(member);
            if (bytes.size() > size) {
                unusable(quotedForLog(member) + " is longer than the " + std::to_string(size) +
                         " bytes of a " + name + " coordinate");
            }
            return std::string(size - bytes.size(), '\0') + bytes;
        };
        const std::string x = coordinate("x");
        const std::string y = coordinate("y");
        key = helper::ec_public_key(found->curve, x, y);
    } else if (type == "OKP") {
        const std::string& name = get_string("crv");
        const std::string x = decoded("x");
        key = helper::raw_public_key(curve(algorithm::key_family::eddsa, name)->key_type, x);
    } else {
        unusable("key type " + quotedForLog(type) + " is not supported");
    }
    if (!key) {
        unusable("the members of the " + type + " key do not form a valid public key");
    }
    return key;
}

jwks::jwks(const std::string& text) {
    picojson::value document;
    if (!kazuho_picojson::parse(document, text)) {
        throw error::invalid_json_exception();
    }
    const auto& members = kazuho_picojson::as_object(document);
    const auto keys = members.find("keys");
    if (keys == members.end()) {
        throw error::invalid_json_exception();
    }
    for (const auto& key : kazuho_picojson::as_array(keys->second)) {
        keys_.emplace_back(kazuho_picojson::as_object(key));
    }
}

} // namespace jwt
