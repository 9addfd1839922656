#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace korvane::test {

// A signing key of a token issuer, made for the test, published in key sets by its members
// alone as identity providers do: an EC P-256 key without "alg" or certificate.
class IssuerKey {
public:
    explicit IssuerKey(std::string kid);

    // The JSON Web Key.
    std::string jwk() const;
    // A valid token for the Harness's issuer and audience, with this key's "kid", signed ES256.
    std::string token() const;

private:
    std::string kid_;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// A key set file's text holding these keys.
std::string keySet(const std::vector<const IssuerKey*>& keys);

} // namespace korvane::test
