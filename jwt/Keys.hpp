// PEM key and certificate handling on OpenSSL, shared by the algorithm classes and the JWKS
// reader.
//
//     std::error_code ec;
//     jwt::helper::evp_pkey_handle key = jwt::helper::load_public_key_from_string(pem, ec);
//     std::string pem = jwt::helper::convert_base64_der_to_pem(x5c); // throws on failure
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <openssl/evp.h>

namespace jwt::helper {

struct evp_pkey_deleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using evp_pkey_handle = std::unique_ptr<EVP_PKEY, evp_pkey_deleter>;

struct evp_md_ctx_deleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using evp_md_ctx_handle = std::unique_ptr<EVP_MD_CTX, evp_md_ctx_deleter>;

// Text that begins with the PEM opening line of a certificate is read as an X.509 certificate
// and its public key taken; any other text as a PEM public key. Errors are jwt::error codes.
evp_pkey_handle load_public_key_from_string(const std::string& key, std::error_code& ec);
// Reads a PEM private key; an encrypted one needs its password.
evp_pkey_handle load_private_key_from_string(const std::string& key, const std::string& password,
                                             std::error_code& ec);

// Standard base64 of a DER X.509 certificate (a JWKS "x5c" entry) to the certificate's PEM text.
// Throws std::runtime_error for bad base64 and a std::system_error with a jwt::error::code for
// the rest.
std::string convert_base64_der_to_pem(const std::string& cert_base64_der);

// Public keys from their raw parts, as a JSON Web Key gives them; null when OpenSSL refuses the
// parts. The numbers and coordinates are unsigned big-endian bytes.
evp_pkey_handle rsa_public_key(std::string_view modulus, std::string_view exponent);
// `group` is OpenSSL's name of the curve ("prime256v1", ...); x and y as long as the field.
evp_pkey_handle ec_public_key(const char* group, std::string_view x, std::string_view y);
// EVP_PKEY_ED25519 or EVP_PKEY_ED448 with the encoded public key.
evp_pkey_handle raw_public_key(int type, std::string_view key);

// The PEM text (SubjectPublicKeyInfo) of a key's public part; throws a std::system_error with a
// jwt::error::code on failure.
std::string public_key_to_pem(EVP_PKEY* key);

// Forgets OpenSSL's queued errors of this thread after a failed call, so that they cannot be
// mistaken for errors of a later, unrelated call (a TLS read on the same thread, say).
void clear_openssl_errors();

} // namespace jwt::helper
