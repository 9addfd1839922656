// The signature algorithms of JSON Web Tokens, one table entry per supported algorithm, on
// OpenSSL.
//
// The table `algorithms` is the one list of the supported algorithms: their names in
// configurations, key sets and tools, the "alg" their tokens carry, the keys they take (family,
// digest, OpenSSL key type and curve, the curve's JWK name) and the makers of their signers and
// verifiers. Everything else that is per algorithm is looked up there.
//
// Asymmetric algorithms take a PEM public key or PEM certificate (to verify) and/or a PEM private
// key (to sign); HMAC algorithms take the shared secret, which must not be empty. Keys are
// parsed once, in the constructor, which throws a std::system_error with a jwt::error::code for
// unusable keys (std::invalid_argument for an empty secret).
// sign and verify are const and safe to call from several threads at once.
//
//     jwt::algorithm::rs256 alg(publicPem);                  // verify only
//     alg.verify(signingInput, signature, ec);               // ec set when the check fails
//     auto signer = jwt::algorithm::make_signer("ES256", privatePem);
//     std::string sig = signer->sign(signingInput, ec);
//     auto verifying = jwt::algorithm::find_algorithm("PS256")->verifier(publicPem);
//
// ECDSA signatures are the raw r||s of the algorithm's size (any other length is refused),
// RSASSA-PSS uses MGF1 with the same digest and a salt as long as the digest, HMAC tags are
// compared in constant time.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "jwt/Keys.hpp"

namespace jwt::algorithm {

class algo_base {
public:
    virtual ~algo_base() = default;
    // The "alg" value a token signed with this algorithm carries.
    virtual std::string_view name() const = 0;
    virtual std::string sign(std::string_view data, std::error_code& ec) const = 0;
    virtual void verify(std::string_view data, std::string_view signature,
                        std::error_code& ec) const = 0;
};

// The family of the key and how a signature is laid out.
enum class key_family { rsa, rsa_pss, ecdsa, eddsa, hmac };

// One supported algorithm.
struct algorithm_entry {
    std::string_view name; // "RS256" ... "ED448": in configurations, key sets and tools
    key_family family;
    const char* digest;         // OpenSSL's digest name; null for EdDSA
    int key_type;               // EVP_PKEY_RSA, EVP_PKEY_EC, EVP_PKEY_ED25519, ...; 0 for HMAC
    const char* curve;          // ECDSA only: OpenSSL's group name
    std::string_view jwk_curve; // ECDSA and EdDSA: the "crv" of its JSON Web Keys
    int key_bits;               // ECDSA only: the size of the curve

    // The "alg" its tokens carry: the name, but "EdDSA" for both Edwards curves.
    constexpr std::string_view alg() const { return family == key_family::eddsa ? "EdDSA" : name; }
    // ECDSA only: the bytes of one coordinate, and of each of r and s in a signature.
    constexpr std::size_t field_size() const {
        return (static_cast<std::size_t>(key_bits) + 7) / 8;
    }

    // The algorithm that signs with a PEM private key, or with the HMAC secret.
    std::unique_ptr<algo_base> signer(const std::string& key) const;
    // The algorithm that verifies with a PEM public key or certificate, or with the HMAC secret.
    std::unique_ptr<algo_base> verifier(const std::string& key) const;
};

// The fifteen supported algorithms.
inline constexpr std::array<algorithm_entry, 15> algorithms{{
    // clang-format off
    {"RS256",   key_family::rsa,     "SHA256", EVP_PKEY_RSA,     nullptr,      "",          0},
    {"RS384",   key_family::rsa,     "SHA384", EVP_PKEY_RSA,     nullptr,      "",          0},
    {"RS512",   key_family::rsa,     "SHA512", EVP_PKEY_RSA,     nullptr,      "",          0},
    {"HS256",   key_family::hmac,    "SHA256", 0,                nullptr,      "",          0},
    {"HS384",   key_family::hmac,    "SHA384", 0,                nullptr,      "",          0},
    {"HS512",   key_family::hmac,    "SHA512", 0,                nullptr,      "",          0},
    {"ES256",   key_family::ecdsa,   "SHA256", EVP_PKEY_EC,      "prime256v1", "P-256",     256},
    {"ES256K",  key_family::ecdsa,   "SHA256", EVP_PKEY_EC,      "secp256k1",  "secp256k1", 256},
    {"ES384",   key_family::ecdsa,   "SHA384", EVP_PKEY_EC,      "secp384r1",  "P-384",     384},
    {"ES512",   key_family::ecdsa,   "SHA512", EVP_PKEY_EC,      "secp521r1",  "P-521",     521},
    {"PS256",   key_family::rsa_pss, "SHA256", EVP_PKEY_RSA,     nullptr,      "",          0},
    {"PS384",   key_family::rsa_pss, "SHA384", EVP_PKEY_RSA,     nullptr,      "",          0},
    {"PS512",   key_family::rsa_pss, "SHA512", EVP_PKEY_RSA,     nullptr,      "",          0},
    {"ED25519", key_family::eddsa,   nullptr,  EVP_PKEY_ED25519, nullptr,      "Ed25519",   0},
    {"ED448",   key_family::eddsa,   nullptr,  EVP_PKEY_ED448,   nullptr,      "Ed448",     0},
    // clang-format on
}};

// The entry of that exact name (case-sensitive), or null.
const algorithm_entry* find_algorithm(std::string_view name);

// The first entry of the family whose JWK curve is `jwk_curve` ("P-256", "Ed448", ...), or null.
const algorithm_entry* find_jwk_curve(key_family family, std::string_view jwk_curve);

// The entries whose algorithm can verify with this public key, in table order: RSA keys the
// RS and PS algorithms, an EC key the ES algorithm of its curve, an Edwards key its EdDSA
// entry; never HMAC.
std::vector<const algorithm_entry*> algorithms_for_key(EVP_PKEY* key);

// A signing algorithm by its name, from a PEM private key, or from the secret for the HMAC
// names. Throws std::invalid_argument for an unknown name and the constructors' exceptions for
// an unusable key.
std::unique_ptr<algo_base> make_signer(std::string_view name, const std::string& key);

// Algorithms that sign with a private key and verify with the public one.
class asymmetric : public algo_base {
public:
    // `entry` is one of the table's; a private key, when given, is used for both.
    asymmetric(const algorithm_entry& entry, const std::string& public_key,
               const std::string& private_key = "", const std::string& private_key_password = "");

    std::string_view name() const override { return entry_->alg(); }
    std::string sign(std::string_view data, std::error_code& ec) const override;
    void verify(std::string_view data, std::string_view signature,
                std::error_code& ec) const override;

private:
    struct md_deleter {
        void operator()(EVP_MD* md) const { EVP_MD_free(md); }
    };

    void check_key() const;
    bool init(EVP_MD_CTX* ctx, bool signing) const;
    std::string signature_to_der(std::string_view raw) const;
    std::string der_to_signature(std::string_view der, std::error_code& ec) const;

    const algorithm_entry* entry_;
    std::unique_ptr<EVP_MD, md_deleter> md_;
    helper::evp_pkey_handle key_;
    bool has_private_key_ = false;
    // Initialised once for verification and copied for every check, which saves the set-up.
    helper::evp_md_ctx_handle verify_ctx_;
};

class hmacsha : public algo_base {
public:
    // `entry` is one of the table's HMAC entries. The secret's bytes are the key, as given; an
    // empty secret is refused.
    hmacsha(const algorithm_entry& entry, std::string secret);

    std::string_view name() const override { return name_; }
    std::string sign(std::string_view data, std::error_code& ec) const override;
    void verify(std::string_view data, std::string_view signature,
                std::error_code& ec) const override;

private:
    std::string_view name_;
    struct mac_ctx_deleter {
        void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
    };
    // Keyed once; every operation works on a copy.
    std::unique_ptr<EVP_MAC_CTX, mac_ctx_deleter> ctx_;
};

namespace detail {
// The place of a name in the table; not a constant expression for a name that is not there.
constexpr std::size_t index_of(std::string_view name) {
    for (std::size_t i = 0; i < algorithms.size(); ++i) {
        if (algorithms[i].name == name) {
            return i;
        }
    }
    throw std::invalid_argument("no such algorithm");
}
} // namespace detail

// The algorithm of one table entry as a class of its own, e.g. jwt::algorithm::es256(pem).
template <std::size_t I> class asymmetric_algorithm : public asymmetric {
    static_assert(algorithms[I].family != key_family::hmac);

public:
    explicit asymmetric_algorithm(const std::string& public_key,
                                  const std::string& private_key = "",
                                  const std::string& private_key_password = "")
        : asymmetric(algorithms[I], public_key, private_key, private_key_password) {}
};

template <std::size_t I> class hmac_algorithm : public hmacsha {
    static_assert(algorithms[I].family == key_family::hmac);

public:
    explicit hmac_algorithm(std::string secret) : hmacsha(algorithms[I], std::move(secret)) {}
};

using rs256 = asymmetric_algorithm<detail::index_of("RS256")>;
using rs384 = asymmetric_algorithm<detail::index_of("RS384")>;
using rs512 = asymmetric_algorithm<detail::index_of("RS512")>;
using ps256 = asymmetric_algorithm<detail::index_of("PS256")>;
using ps384 = asymmetric_algorithm<detail::index_of("PS384")>;
using ps512 = asymmetric_algorithm<detail::index_of("PS512")>;
using es256 = asymmetric_algorithm<detail::index_of("ES256")>;
using es256k = asymmetric_algorithm<detail::index_of("ES256K")>;
using es384 = asymmetric_algorithm<detail::index_of("ES384")>;
using es512 = asymmetric_algorithm<detail::index_of("ES512")>;
using ed25519 = asymmetric_algorithm<detail::index_of("ED25519")>;
using ed448 = asymmetric_algorithm<detail::index_of("ED448")>;
using hs256 = hmac_algorithm<detail::index_of("HS256")>;
using hs384 = hmac_algorithm<detail::index_of("HS384")>;
using hs512 = hmac_algorithm<detail::index_of("HS512")>;

} // namespace jwt::algorithm
