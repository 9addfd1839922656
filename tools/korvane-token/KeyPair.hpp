// New signing keys for korvane-token --generate.
//
//     const GeneratedKey key = generateKey(*jwt::algorithm::find_algorithm("ES256"));
//     // key.privatePem for the token issuer, key.publicPem for the Server's key file
#pragma once

#include "jwt/Algorithms.hpp"

#include <string>

namespace korvane::token {

struct GeneratedKey {
    // The PEM private key (PKCS #8), or for HMAC the shared secret.
    std::string privatePem;
    // The PEM public key; empty for HMAC.
    std::string publicPem;
};

// A fresh key for the algorithm: RSA 2048 bits for RS and PS, the algorithm's curve for ES and
// EdDSA, and for HMAC a secret of as many random bytes as the digest has, as base64url text.
// Throws std::runtime_error when OpenSSL cannot make one.
GeneratedKey generateKey(const jwt::algorithm::algorithm_entry& algorithm);

} // namespace korvane::token
