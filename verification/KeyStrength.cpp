/*
 * Measures RSA keys, given as an OpenSSL key or as text, and words the warning for a short one;
 * shortRsaKeyWarning compares nothing, so its caller decides when a key is short.
 */
#include "verification/KeyStrength.hpp"

#include <system_error>

#include "jwt/Keys.hpp"

namespace korvane::plugins::webService {

std::optional<int> rsaKeyBits(EVP_PKEY* key) {
    const int type = EVP_PKEY_get_base_id(key);
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_RSA_PSS) {
        return std::nullopt;
    }
    return EVP_PKEY_get_bits(key);
}

std::optional<int> rsaKeyBits(const std::string& keyText) {
    std::error_code ec;
    // With an error code the loader returns a null handle for unreadable text instead of throwing,
    // so an HMAC secret gives nothing.
    const jwt::helper::evp_pkey_handle key = jwt::helper::load_public_key_from_string(keyText, ec);
    return key ? rsaKeyBits(key.get()) : std::nullopt;
}

std::string shortRsaKeyWarning(const std::string& key, int bits) {
    return "warning: " + key + " is an RSA key of " + std::to_string(bits) +
           " bits; keys shorter than " + std::to_string(kMinimumRsaBits) +
           " bits are unsafe and should be replaced";
}

} // namespace korvane::plugins::webService
