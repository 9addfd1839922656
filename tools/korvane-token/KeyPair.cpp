/*
 * Makes fresh key material with OpenSSL and returns it as text. generateKey handles HMAC on its
 * own with random bytes; for the other families it takes a key from newKey and writes both halves
 * as PEM. Nothing is stored here: the caller has to keep the result.
 */
#include "KeyPair.hpp"

#include "jwt/Base64.hpp"
#include "jwt/Keys.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstddef>
#include <memory>
#include <stdexcept>

namespace korvane::token {

namespace {

// EVP_PKEY_Q_keygen reads the size of an RSA key as a size_t.
constexpr std::size_t kRsaBits = 2048;

jwt::helper::evp_pkey_handle newKey(const jwt::algorithm::algorithm_entry& algorithm) {
    using jwt::algorithm::key_family;
    switch (algorithm.family) {
    case key_family::rsa:
    case key_family::rsa_pss:
        return jwt::helper::evp_pkey_handle(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", kRsaBits));
    case key_family::ecdsa:
        return jwt::helper::evp_pkey_handle(
            EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", algorithm.curve));
    case key_family::eddsa:
        return jwt::helper::evp_pkey_handle(EVP_PKEY_Q_keygen(
            nullptr, nullptr, algorithm.key_type == EVP_PKEY_ED25519 ? "ED25519" : "ED448"));
    case key_family::hmac:
        break;
    }
    // An empty handle, the same as when OpenSSL fails to make a key, so generateKey needs one test
    // for both.
    return nullptr;
}

std::string privatePem(EVP_PKEY* key) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    char* data = nullptr;
    // No cipher and no password are given, so the PEM text is not encrypted.
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("cannot write the private key");
    // data points into the BIO's own memory, so the text is copied before the BIO is freed on
    // return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

GeneratedKey generateKey(const jwt::algorithm::algorithm_entry& algorithm) {
    if (algorithm.family == jwt::algorithm::key_family::hmac) {
        // The secret is as long as the digest: 32 bytes for HS256, 64 for HS512.
        std::string bytes(
            static_cast<std::size_t>(EVP_MD_get_size(EVP_get_digestbyname(algorithm.digest))),
            '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()),
                       static_cast<int>(bytes.size())) != 1)
            throw std::runtime_error("no random bytes for the secret");
        return {jwt::base64::encode_url(bytes), ""};
    }
    const jwt::helper::evp_pkey_handle key = newKey(algorithm);
    if (!key)
        throw std::runtime_error("cannot make a key for " + std::string(algorithm.name));
    return {privatePem(key.get()), jwt::helper::public_key_to_pem(key.get())};
}

} // namespace korvane::token
