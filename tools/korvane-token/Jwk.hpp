// The JSON Web Key of a public key, for writing a key set file by hand.
//
//     std::string jwk = jwkOf(*jwt::algorithm::find_algorithm("ES256"), pemText, "key-1");
//     // {"kty":"EC","use":"sig","alg":"ES256","kid":"key-1","crv":"P-256","x":"…","y":"…"}
#pragma once

#include "jwt/Algorithms.hpp"

#include <optional>
#include <string>

namespace korvane::token {

// The JWK (one line of JSON) of the key in the PEM text: a public key, a certificate (whose DER
// form then also goes into "x5c") or a private key, whose public half is taken. Without a key ID
// the key's RFC 7638 thumbprint is used. Throws std::runtime_error when the text holds no such
// key or the key does not fit the algorithm, which is not an HMAC one.
std::string jwkOf(const jwt::algorithm::algorithm_entry& algorithm, const std::string& pem,
                  const std::optional<std::string>& keyId);

} // namespace korvane::token
