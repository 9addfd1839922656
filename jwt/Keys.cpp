/*
 * Loads, builds and writes OpenSSL keys and certificates, with owning handles that free the
 * OpenSSL objects on each way out. Failures are reported in three ways: the loaders set an error
 * code and return null, the functions that build a key from raw parts just return null, and those
 * that produce PEM text throw. When an OpenSSL call fails, the thread's error queue is cleared
 * before the failure is reported.
 */
#include "jwt/Keys.hpp"

#include <string_view>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "jwt/Base64.hpp"
#include "jwt/Errors.hpp"

namespace jwt::helper {
namespace {

struct bio_deleter {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using bio_handle = std::unique_ptr<BIO, bio_deleter>;

struct x509_deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using x509_handle = std::unique_ptr<X509, x509_deleter>;

constexpr std::string_view kCertificateOpening = "-----BEGIN CERTIFICATE-----";

// Without a callback, OpenSSL takes the user data as the password instead of asking a terminal.
void* passwordArgument(const std::string& password) {
    // OpenSSL's default callback measures the password with strlen, hence c_str(), which is
    // non-null even for an empty password. The text is only read, so the const_cast leads to no
    // write.
    return const_cast<char*>(password.c_str());
}

// Returns null so that a loader can clear the queue, set the code and leave in one statement.
// keyBio ignores the result, as its own handle type differs.
evp_pkey_handle fail(std::error_code& ec, error::code e) {
    clear_openssl_errors();
    ec = e;
    return nullptr;
}

// A read-only BIO over a key's PEM text; null, with `ec` set, when there is no text or no BIO.
bio_handle keyBio(const std::string& key, std::error_code& ec) {
    if (key.empty()) {
        fail(ec, error::code::no_key_provided);
        return nullptr;
    }
    // The BIO reads the caller's string in place without copying it, so the string must outlive
    // the BIO. In both loaders the BIO is a local and the key a parameter, which ensures that.
    bio_handle bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
    if (!bio) {
        fail(ec, error::code::create_mem_bio_failed);
    }
    return bio;
}

[[noreturn]] void raise(error::code e) {
    clear_openssl_errors();
    throw std::system_error(e);
}

// What was written to a memory BIO.
std::string writtenText(BIO* out) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    if (length <= 0 || data == nullptr) {
        raise(error::code::convert_to_pem_failed);
    }
    // Copied because data points into the BIO's own buffer, which is freed with the BIO.
    return std::string(data, static_cast<std::size_t>(length));
}

} // namespace

void clear_openssl_errors() {
    ERR_clear_error();
}

evp_pkey_handle load_public_key_from_string(const std::string& key, std::error_code& ec) {
    // Cleared first, so that success does not leave the caller with an error from an earlier call.
    ec.clear();
    const auto bio = keyBio(key, ec);
    if (!bio) {
        return nullptr;
    }
    // The opening line must start at the very first character. Text with a blank line before its
    // certificate goes to the other branch, which searches for a public key block instead.
    if (std::string_view(key).starts_with(kCertificateOpening)) {
        const x509_handle cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) {
            return fail(ec, error::code::cert_load_failed);
        }
        // X509_get_pubkey hands out a reference of its own, so the key stays valid after cert is
        // freed.
        evp_pkey_handle pkey(X509_get_pubkey(cert.get()));
        if (!pkey) {
            return fail(ec, error::code::get_key_failed);
        }
        return pkey;
    }
    evp_pkey_handle pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!pkey) {
        return fail(ec, error::code::load_key_bio_read);
    }
    return pkey;
}

evp_pkey_handle load_private_key_from_string(const std::string& key, const std::string& password,
                                             std::error_code& ec) {
    ec.clear();
    const auto bio = keyBio(key, ec);
    if (!bio) {
        return nullptr;
    }
    evp_pkey_handle pkey(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, passwordArgument(password)));
    if (!pkey) {
        return fail(ec, error::code::load_key_bio_read);
    }
    return pkey;
}

std::string convert_base64_der_to_pem(const std::string& cert_base64_der) {
    const std::string der = base64::decode(cert_base64_der);
    // d2i_X509 moves the pointer it is given past what it read, so it gets this separate variable.
    auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const x509_handle cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) {
        raise(error::code::create_mem_bio_failed);
    }
    const bio_handle out(BIO_new(BIO_s_mem()));
    if (!out) {
        raise(error::code::create_mem_bio_failed);
    }
    if (PEM_write_bio_X509(out.get(), cert.get()) != 1) {
        raise(error::code::write_cert_failed);
    }
    return writtenText(out.get());
}

namespace {

struct param_bld_deleter {
    void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct param_deleter {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct bn_deleter {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct pkey_ctx_deleter {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Reads the bytes as an unsigned number, most significant first: 01 00 01 gives 65537. Leading
// zero bytes do not change the value.
std::unique_ptr<BIGNUM, bn_deleter> number(std::string_view bigEndian) {
    return std::unique_ptr<BIGNUM, bn_deleter>(
        BN_bin2bn(bytes(bigEndian), static_cast<int>(bigEndian.size()), nullptr));
}

// A public key of the key type named the OpenSSL way ("RSA", "EC") from the built parameters.
evp_pkey_handle fromParameters(const char* type, OSSL_PARAM_BLD* bld) {
    const std::unique_ptr<OSSL_PARAM, param_deleter> params(OSSL_PARAM_BLD_to_param(bld));
    const std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_deleter> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    // The chain stops at the first failure, so neither EVP call is reached with a null context or
    // null parameters. On success the new key belongs to the returned handle.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        clear_openssl_errors();
        return nullptr;
    }
    return evp_pkey_handle(key);
}

} // namespace

evp_pkey_handle rsa_public_key(std::string_view modulus, std::string_view exponent) {
    // The builder keeps pointers to these numbers until OSSL_PARAM_BLD_to_param runs inside
    // fromParameters, so both must live through that call.
    const auto n = number(modulus);
    const auto e = number(exponent);
    const std::unique_ptr<OSSL_PARAM_BLD, param_bld_deleter> bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        clear_openssl_errors();
        return nullptr;
    }
    return fromParameters("RSA", bld.get());
}

evp_pkey_handle ec_public_key(const char* group, std::string_view x, std::string_view y) {
    // The uncompressed point: 0x04, then x and y.
    std::string point(1, '\x04');
    // OpenSSL takes the two halves by the field length, so both coordinates need their leading
    // zeros. With 32-byte coordinates the point has 65 bytes. It too must live until
    // fromParameters has run.
    point.append(x).append(y);
    const std::unique_ptr<OSSL_PARAM_BLD, param_bld_deleter> bld(OSSL_PARAM_BLD_new());
    // The length 0 lets OpenSSL measure the group name itself. The point may contain zero bytes,
    // so its size is given.
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1) {
        clear_openssl_errors();
        return nullptr;
    }
    return fromParameters("EC", bld.get());
}

// OpenSSL checks the length against the type: 32 bytes for EVP_PKEY_ED25519 and 57 for
// EVP_PKEY_ED448. Another length gives null.
evp_pkey_handle raw_public_key(int type, std::string_view key) {
    evp_pkey_handle pkey(EVP_PKEY_new_raw_public_key(type, nullptr, bytes(key), key.size()));
    if (!pkey) {
        clear_openssl_errors();
    }
    return pkey;
}

// Borrows the key: the caller keeps ownership.
std::string public_key_to_pem(EVP_PKEY* key) {
    const bio_handle out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PUBKEY(out.get(), key) != 1) {
        raise(error::code::convert_to_pem_failed);
    }
    return writtenText(out.get());
}

} // namespace jwt::helper
