// RSA keys shorter than 2048 bits are still used, so that existing deployments keep working,
// but each one is named in a warning on the log whenever its keys are loaded.
#pragma once

#include <optional>
#include <string>

#include <openssl/evp.h>

namespace korvane::plugins::webService {

inline constexpr int kMinimumRsaBits = 2048;

// The size of an RSA key, or nothing for other keys.
std::optional<int> rsaKeyBits(EVP_PKEY* key);
// The same for a PEM public key or certificate; nothing for anything else (HMAC secrets).
std::optional<int> rsaKeyBits(const std::string& keyText);

// The warning line for a short RSA key; `key` names it, e.g. key "k1" of key set "/a.json".
std::string shortRsaKeyWarning(const std::string& key, int bits);

} // namespace korvane::plugins::webService
