// The signature algorithms of JSON Web Tokens, one class per "alg" value, on OpenSSL.
//
// Asymmetric algorithms take a PEM public key or PEM certificate (to verify) and/or a PEM private
// key (to sign); HMAC algorithms take the shared secret, which must not be empty. Keys are
// parsed once, in the constructor, which throws jwt::error::rsa_exception or ecdsa_exception for
// unusable keys (std::invalid_argument for an empty secret).
// sign and verify are const and safe to call from several threads at once.
//
//     jwt::algorithm::rs256 alg(publicPem);                  // verify only
//     alg.verify(signingInput, signature, ec);               // ec set when the check fails
//     auto signer = jwt::algorithm::make_signer("ES256", privatePem);
//     std::string sig = signer->sign(signingInput, ec);
//
// ECDSA signatures are the raw r||s of the algorithm's size (any other length is refused),
// RSASSA-PSS uses MGF1 with the same digest and a salt as long as the digest, HMAC tags are
// compared in constant time.
#pragma once

#include <array>
#include <memory>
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

// One supported algorithm: its name in configurations, key sets and tools, the "alg" its tokens
// carry, and the keys it takes.
struct algorithm_entry {
    std::string_view name; // "RS256" ... "ED448"
    std::string_view alg;  // the same, except "EdDSA" for both Edwards curves
    key_family family;
    int key_type;      // EVP_PKEY_RSA, EVP_PKEY_EC, EVP_PKEY_ED25519, ...; 0 for HMAC
    const char* curve; // ECDSA only: OpenSSL's group name
};

// The fifteen supported algorithms, the one list of their names.
inline constexpr std::array<algorithm_entry, 15> algorithms{{
    {"RS256", "RS256", key_family::rsa, EVP_PKEY_RSA, nullptr},
    {"RS384", "RS384", key_family::rsa, EVP_PKEY_RSA, nullptr},
    {"RS512", "RS512", key_family::rsa, EVP_PKEY_RSA, nullptr},
    {"HS256", "HS256", key_family::hmac, 0, nullptr},
    {"HS384", "HS384", key_family::hmac, 0, nullptr},
    {"HS512", "HS512", key_family::hmac, 0, nullptr},
    {"ES256", "ES256", key_family::ecdsa, EVP_PKEY_EC, "prime256v1"},
    {"ES256K", "ES256K", key_family::ecdsa, EVP_PKEY_EC, "secp256k1"},
    {"ES384", "ES384", key_family::ecdsa, EVP_PKEY_EC, "secp384r1"},
    {"ES512", "ES512", key_family::ecdsa, EVP_PKEY_EC, "secp521r1"},
    {"PS256", "PS256", key_family::rsa_pss, EVP_PKEY_RSA, nullptr},
    {"PS384", "PS384", key_family::rsa_pss, EVP_PKEY_RSA, nullptr},
    {"PS512", "PS512", key_family::rsa_pss, EVP_PKEY_RSA, nullptr},
    {"ED25519", "EdDSA", key_family::eddsa, EVP_PKEY_ED25519, nullptr},
    {"ED448", "EdDSA", key_family::eddsa, EVP_PKEY_ED448, nullptr},
}};

// The entry of that exact name (case-sensitive), or null.
const algorithm_entry* find_algorithm(std::string_view name);

// The entries whose algorithm can verify with this public key, in table order: RSA keys the
// RS and PS algorithms, an EC key the ES algorithm of its curve, an Edwards key its EdDSA
// entry; never HMAC.
std::vector<const algorithm_entry*> algorithms_for_key(EVP_PKEY* key);

// Algorithms that sign with a private key and verify with the public one.
class asymmetric : public algo_base {
public:
    struct settings {
        std::string_view name;
        key_family family;
        const char* digest;         // OpenSSL digest name, null for EdDSA
        int key_type;               // EVP_PKEY_RSA, EVP_PKEY_EC, EVP_PKEY_ED25519, ...
        const char* curve;          // ECDSA only: the group name
        int key_bits;               // ECDSA only
        std::size_t signature_size; // ECDSA only: length of r||s
    };

    std::string_view name() const override { return settings_.name; }
    std::string sign(std::string_view data, std::error_code& ec) const override;
    void verify(std::string_view data, std::string_view signature,
                std::error_code& ec) const override;

protected:
    asymmetric(const settings& s, const std::string& public_key, const std::string& private_key,
               const std::string& private_key_password);

private:
    struct md_deleter {
        void operator()(EVP_MD* md) const { EVP_MD_free(md); }
    };

    void check_key() const;
    bool init(EVP_MD_CTX* ctx, bool signing) const;
    std::string signature_to_der(std::string_view raw) const;
    std::string der_to_signature(std::string_view der, std::error_code& ec) const;

    settings settings_;
    std::unique_ptr<EVP_MD, md_deleter> md_;
    helper::evp_pkey_handle key_;
    bool has_private_key_ = false;
    // Initialised once for verification and copied for every check, which saves the set-up.
    helper::evp_md_ctx_handle verify_ctx_;
};

class hmacsha : public algo_base {
public:
    // The secret's bytes are the key, as given; an empty secret is refused.
    hmacsha(std::string secret, const char* digest, std::string_view name);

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

// One asymmetric algorithm class per set of settings.
template <const asymmetric::settings& S> class asymmetric_algorithm : public asymmetric {
public:
    explicit asymmetric_algorithm(const std::string& public_key,
                                  const std::string& private_key = "",
                                  const std::string& private_key_password = "")
        : asymmetric(S, public_key, private_key, private_key_password) {}
};

// One HMAC algorithm class per digest.
template <const char* Digest, const char* Name> class hmac_algorithm : public hmacsha {
public:
    explicit hmac_algorithm(std::string secret) : hmacsha(std::move(secret), Digest, Name) {}
};

namespace detail {
using s = asymmetric::settings;
inline constexpr s rs256{"RS256", key_family::rsa, "SHA256", EVP_PKEY_RSA, nullptr, 0, 0};
inline constexpr s rs384{"RS384", key_family::rsa, "SHA384", EVP_PKEY_RSA, nullptr, 0, 0};
inline constexpr s rs512{"RS512", key_family::rsa, "SHA512", EVP_PKEY_RSA, nullptr, 0, 0};
inline constexpr s ps256{"PS256", key_family::rsa_pss, "SHA256", EVP_PKEY_RSA, nullptr, 0, 0};
inline constexpr s ps384{"PS384", key_family::rsa_pss, "SHA384", EVP_PKEY_RSA, nullptr, 0, 0};
inline constexpr s ps512{"PS512", key_family::rsa_pss, "SHA512", EVP_PKEY_RSA, nullptr, 0, 0};
inline constexpr s es256{"ES256", key_family::ecdsa, "SHA256", EVP_PKEY_EC, "prime256v1", 256, 64};
inline constexpr s es256k{"ES256K", key_family::ecdsa, "SHA256", EVP_PKEY_EC, "secp256k1", 256, 64};
inline constexpr s es384{"ES384", key_family::ecdsa, "SHA384", EVP_PKEY_EC, "secp384r1", 384, 96};
inline constexpr s es512{"ES512", key_family::ecdsa, "SHA512", EVP_PKEY_EC, "secp521r1", 521, 132};
inline constexpr s ed25519{"EdDSA", key_family::eddsa, nullptr, EVP_PKEY_ED25519, nullptr, 0, 0};
inline constexpr s ed448{"EdDSA", key_family::eddsa, nullptr, EVP_PKEY_ED448, nullptr, 0, 0};
inline constexpr char sha256[] = "SHA256";
inline constexpr char sha384[] = "SHA384";
inline constexpr char sha512[] = "SHA512";
inline constexpr char hs256[] = "HS256";
inline constexpr char hs384[] = "HS384";
inline constexpr char hs512[] = "HS512";
} // namespace detail

using rs256 = asymmetric_algorithm<detail::rs256>;
using rs384 = asymmetric_algorithm<detail::rs384>;
using rs512 = asymmetric_algorithm<detail::rs512>;
using ps256 = asymmetric_algorithm<detail::ps256>;
using ps384 = asymmetric_algorithm<detail::ps384>;
using ps512 = asymmetric_algorithm<detail::ps512>;
using es256 = asymmetric_algorithm<detail::es256>;
using es256k = asymmetric_algorithm<detail::es256k>;
using es384 = asymmetric_algorithm<detail::es384>;
using es512 = asymmetric_algorithm<detail::es512>;
using ed25519 = asymmetric_algorithm<detail::ed25519>;
using ed448 = asymmetric_algorithm<detail::ed448>;
using hs256 = hmac_algorithm<detail::sha256, detail::hs256>;
using hs384 = hmac_algorithm<detail::sha384, detail::hs384>;
using hs512 = hmac_algorithm<detail::sha512, detail::hs512>;

// A signing algorithm by its name ("RS256" ... "PS512", "ED25519", "ED448"), from a PEM private
// key, or from the secret for the HMAC names. Throws std::invalid_argument for an unknown name
// and the constructors' exceptions for an unusable key.
std::unique_ptr<algo_base> make_signer(std::string_view name, const std::string& key);

} // namespace jwt::algorithm
