/*
 * Fills a TLS context's certificate store from the system: on Windows by copying certificates one
 * by one, elsewhere by pointing OpenSSL at its default locations.
 */
#include "verification/SystemRoots.hpp"

// Windows' headers first, windows.h before wincrypt.h; OpenSSL's headers then undo the names
// wincrypt.h defines that clash with OpenSSL's own.
#ifdef _WIN32
#include <windows.h>

#include <wincrypt.h>
#endif

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace korvane::plugins::webService {

#ifdef _WIN32

void addSystemRoots(SSL_CTX* context) {
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) {
        return;
    }
    X509_STORE* trusted = SSL_CTX_get_cert_store(context);
    // Each call frees the certificate context passed to it, so the loop frees none itself.
    for (PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(store, nullptr);
         certificate != nullptr; certificate = CertEnumCertificatesInStore(store, certificate)) {
        const unsigned char* der = certificate->pbCertEncoded;
        // d2i_X509 moves the pointer it is given, hence the local der.
        X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded));
        if (x509 != nullptr) {
            X509_STORE_add_cert(trusted, x509);
            // The store holds its own reference, so this one is released.
            X509_free(x509);
        }
    }
    CertCloseStore(store, 0);
}

#else

void addSystemRoots(SSL_CTX* context) {
    SSL_CTX_set_default_verify_paths(context);
}

#endif

} // namespace korvane::plugins::webService
