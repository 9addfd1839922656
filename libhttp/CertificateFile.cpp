#include "libhttp/CertificateFile.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>
#include <string_view>

namespace korvane::libhttp {

namespace {

// The kinds of PEM block that a certificate file holds.
struct PemBlocks {
    bool certificate = false;
    bool privateKey = false;
    bool encryptedKey = false;
};

PemBlocks pemBlocks(BIO* bio) {
    PemBlocks found;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    while (PEM_read_bio(bio, &name, &header, &data, &length) == 1) {
        const std::string_view kind = name;
        found.certificate = found.certificate || kind.ends_with("CERTIFICATE");
        if (kind.ends_with("PRIVATE KEY")) {
            found.privateKey = true;
            found.encryptedKey = found.encryptedKey || kind.starts_with("ENCRYPTED") ||
                                 std::string_view(header).find("ENCRYPTED") != std::string::npos;
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    ERR_clear_error();
    return found;
}

// A problem with OpenSSL's reason for it appended, clearing OpenSSL's error queue.
std::optional<std::string> failed(const std::string& problem) {
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    ERR_clear_error();
    return problem + (reason != nullptr ? reason : "unknown error");
}

} // namespace

std::optional<std::string> useCertificateFile(SSL_CTX* tls, const std::string& file) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), &BIO_free);
    if (!bio) {
        return failed("cannot open it: ");
    }
    const PemBlocks blocks = pemBlocks(bio.get());
    if (!blocks.certificate) {
        return "it holds no certificate (no \"-----BEGIN CERTIFICATE-----\" block)";
    }
    if (!blocks.privateKey) {
        return "it holds no private key (no \"-----BEGIN PRIVATE KEY-----\" block): put the "
               "server's private key into the file after its certificate";
    }
    if (blocks.encryptedKey) {
        // Refused rather than its pass phrase asked for on a terminal: the server starts
        // unattended.
        return "its private key is encrypted: the server needs it without a pass phrase";
    }
    if (SSL_CTX_use_certificate_chain_file(tls, file.c_str()) != 1) {
        return failed("a certificate in it cannot be read: ");
    }
    if (BIO_reset(bio.get()) != 0) {
        return failed("cannot read it again: ");
    }
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!key) {
        return failed("its private key cannot be read: ");
    }
    if (SSL_CTX_use_PrivateKey(tls, key.get()) != 1 || SSL_CTX_check_private_key(tls) != 1) {
        return failed("its private key does not match the certificate (the first certificate in "
                      "the file must be the server's own, the key its private key): ");
    }
    return std::nullopt;
}

std::optional<std::string> askForClientCertificates(SSL_CTX* tls, const std::string& file,
                                                    bool required) {
    {
        const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"),
                                                            &BIO_free);
        if (!bio) {
            return failed("cannot open it: ");
        }
        if (!pemBlocks(bio.get()).certificate) {
            return "it holds no certificate (no \"-----BEGIN CERTIFICATE-----\" block)";
        }
    }
    if (SSL_CTX_load_verify_locations(tls, file.c_str(), nullptr) != 1) {
        return failed("a certificate in it cannot be read: ");
    }
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(file.c_str());
    if (names == nullptr) {
        return failed("a certificate in it cannot be read: ");
    }
    SSL_CTX_set_client_CA_list(tls, names);
    SSL_CTX_set_verify(tls, SSL_VERIFY_PEER | (required ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                       nullptr);
    // Sessions resumed keep the certificate they were verified with; without a context, OpenSSL
    // refuses to resume them once peers are verified.
    static constexpr unsigned char kSessionContext[] = "korvane-libhttp";
    SSL_CTX_set_session_id_context(tls, kSessionContext, sizeof kSessionContext - 1);
    return std::nullopt;
}

} // namespace korvane::libhttp
