/*
 * Turns OpenSSL's view of a client certificate into plain values: the subject and thumbprint of
 * the one shown, or the kind of fault behind a failed handshake. Both functions only read the
 * connection.
 */
#include "libhttp/PeerCertificate.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <new>

namespace korvane::libhttp {

namespace {

std::string base64url(const unsigned char* data, std::size_t size) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    // Four characters for three bytes, rounded up without padding: a 32-byte digest takes (128 +
    // 2) / 3 = 43.
    text.reserve((size * 4 + 2) / 3);
    for (std::size_t i = 0; i < size; i += 3) {
        const unsigned long group =
            static_cast<unsigned long>(data[i]) << 16 |
            (i + 1 < size ? static_cast<unsigned long>(data[i + 1]) << 8 : 0) |
            (i + 2 < size ? data[i + 2] : 0);
        // One byte left over gives two characters, two give three; 32 bytes make ten full groups
        // and a tail of three characters.
        const std::size_t characters = size - i >= 3 ? 4 : size - i + 1;
        for (std::size_t c = 0; c < characters; ++c) {
            text.push_back(kAlphabet[(group >> (18 - 6 * c)) & 0x3f]);
        }
    }
    return text;
}

} // namespace

PeerCertificate PeerCertificate::of(ssl_st* ssl) {
    PeerCertificate peer;
    X509* certificate = SSL_get0_peer_certificate(ssl);
    if (certificate == nullptr) {
        return peer;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest.data(), &length) != 1) {
        throw std::bad_alloc();
    }
    const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    // Clearing ESC_MSB leaves non-ASCII letters as UTF-8 instead of backslash escapes.
    if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate), 0,
                                   XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        throw std::bad_alloc();
    }
    char* text = nullptr;
    // The BIO owns this text and does not end it with a NUL, so it is copied by size.
    const long size = BIO_get_mem_data(out.get(), &text);
    peer.subject.assign(text, static_cast<std::size_t>(size));
    peer.thumbprint = base64url(digest.data(), length);
    return peer;
}

CertificateFault certificateFault(ssl_st* ssl, int sslReason, std::string_view& detail) {
    // Tested first, since the verify result is X509_V_OK when no certificate was shown.
    if (sslReason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
        return CertificateFault::missing;
    }
    const long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK && (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0) {
        detail = X509_verify_cert_error_string(result);
        return CertificateFault::refused;
    }
    return CertificateFault::none;
}

} // namespace korvane::libhttp
