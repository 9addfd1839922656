#pragma once

#include <string>
#include <string_view>

struct ssl_st;

namespace korvane::libhttp {

// The client certificate a connection's handshake verified, read once after the handshake and
// kept for the connection's life, so that a request's check of it costs a comparison.
//
//   PeerCertificate peer = PeerCertificate::of(ssl);
//   if (peer.present()) log(peer.subject() + " " + peer.thumbprint());
struct PeerCertificate {
    // Empty when the client showed none. May throw std::bad_alloc.
    static PeerCertificate of(ssl_st* ssl);

    bool present() const { return !thumbprint.empty(); }

    // The subject's distinguished name, RFC 2253 style ("CN=line1,O=Plant").
    std::string subject;
    // The base64url text (no padding) of the SHA-256 digest of its DER form.
    std::string thumbprint;
};

// Why a handshake failed, when it was for the client's certificate: none shown where one is
// required, or one that does not verify (with the verifier's words in `detail`).
enum class CertificateFault { none, missing, refused };
CertificateFault certificateFault(ssl_st* ssl, int sslReason, std::string_view& detail);

} // namespace korvane::libhttp
