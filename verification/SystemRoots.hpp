// The trusted roots of the system, for TLS clients that are given no certificate file.
#pragma once

typedef struct ssl_ctx_st SSL_CTX;

namespace korvane::plugins::webService {

// Adds the system's trusted root certificates to the context's store: on Windows those of the
// system certificate store "ROOT", elsewhere OpenSSL's default locations. A system that offers
// none adds nothing: every provider's certificate is then refused, and the log says so.
void addSystemRoots(SSL_CTX* context);

} // namespace korvane::plugins::webService
