#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <string>

namespace korvane::libhttp {

// The server's certificate and the client certificate authorities, read into the kit's TLS
// context at start-up. When a file cannot serve, each says what is wrong with it in words that
// say what to mend; OpenSSL's own reasons ("unsupported", "PEM lib") leave a reader guessing.
//
//   if (std::optional<std::string> problem = useCertificateFile(ctx, file)) log(*problem);

// The server's certificate, its chain and its private key, all from the one PEM file.
std::optional<std::string> useCertificateFile(SSL_CTX* tls, const std::string& file);

// Makes every handshake ask for a client certificate and verify its chain (and validity period)
// against the authorities in `file`; with `required`, a client that shows none is refused.
std::optional<std::string> askForClientCertificates(SSL_CTX* tls, const std::string& file,
                                                    bool required);

} // namespace korvane::libhttp
