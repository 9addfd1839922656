#pragma once

#include "jwt/Jwt.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <benchmark/benchmark.h>

#include <string>

namespace korvane::bench {

// The baseline of the request benchmarks: the RS256 check of a token's signature as a careful
// direct user of OpenSSL writes it, with the key parsed and the verification context
// initialised once and a copy of that context per check.
inline void bareRs256Check(benchmark::State& state, const std::string& publicKeyPem,
                           const std::string& token) {
    BIO* bio = BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EVP_MD_CTX* prepared = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(prepared, nullptr, EVP_sha256(), nullptr, key);
    const jwt::decoded_jwt decoded(token);
    const auto input = decoded.get_signing_input();
    const auto& signature = decoded.get_signature();
    for (auto _ : state) {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_MD_CTX_copy_ex(context, prepared);
        const int valid = EVP_DigestVerify(
            context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
            reinterpret_cast<const unsigned char*>(input.data()), input.size());
        EVP_MD_CTX_free(context);
        if (valid != 1) {
            state.SkipWithError("signature refused");
            break;
        }
    }
    EVP_MD_CTX_free(prepared);
    EVP_PKEY_free(key);
}

} // namespace korvane::bench
