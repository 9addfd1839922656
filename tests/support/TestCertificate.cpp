#include "support/TestCertificate.hpp"

#include "support/TemporaryFolder.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace korvane::test {
namespace {

template <auto Free> struct Deleter {
    template <typename T> void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertificatePtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what + " failed");
    }
}

std::string drain(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(size));
}

std::string keyPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
          "writing the key");
    return drain(bio.get());
}

// What one certificate says: whom it names, who signs it, when it is valid (seconds from now)
// and what it is for.
struct Issue {
    std::string commonName;
    EVP_PKEY* subjectKey;
    X509* issuer = nullptr;        // null: self-signed
    EVP_PKEY* issuerKey = nullptr; // null: the subject's own key
    long notBefore = -3600;
    long notAfter = 7L * 24 * 3600;
    const char* altNames = nullptr;
    bool authority = false;
    long serial = 1;
};

CertificatePtr makeCertificate(const Issue& issue) {
    CertificatePtr certificate(X509_new());
    check(certificate != nullptr, "X509_new");
    X509* x = certificate.get();
    check(X509_set_version(x, 2), "X509_set_version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(x), issue.serial), "setting the serial number");
    check(X509_gmtime_adj(X509_getm_notBefore(x), issue.notBefore), "setting notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(x), issue.notAfter), "setting notAfter");
    check(X509_set_pubkey(x, issue.subjectKey), "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(x);
    check(X509_NAME_add_entry_by_txt(
              name, "CN", MBSTRING_ASC,
              reinterpret_cast<const unsigned char*>(issue.commonName.c_str()), -1, -1, 0),
          "setting the subject");
    check(X509_set_issuer_name(x, issue.issuer != nullptr ? X509_get_subject_name(issue.issuer)
                                                          : name),
          "setting the issuer");
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issue.issuer != nullptr ? issue.issuer : x, x, nullptr, nullptr, 0);
    const auto extend = [&](int nid, const char* value) {
        ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
        check(extension && X509_add_ext(x, extension.get(), -1), "adding an extension");
    };
    if (issue.altNames != nullptr) {
        extend(NID_subject_alt_name, issue.altNames);
    }
    if (issue.authority) {
        extend(NID_basic_constraints, "critical,CA:TRUE");
        extend(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else if (issue.issuer != nullptr) {
        extend(NID_basic_constraints, "CA:FALSE");
        extend(NID_ext_key_usage, "clientAuth");
    }
    check(X509_sign(x, issue.issuerKey != nullptr ? issue.issuerKey : issue.subjectKey,
                    EVP_sha256()) > 0,
          "X509_sign");
    return certificate;
}

std::string pemOf(X509* certificate) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), certificate), "writing the certificate");
    return drain(bio.get());
}

std::string certificatePem(EVP_PKEY* key) {
    const CertificatePtr certificate = makeCertificate(
        {.commonName = "localhost", .subjectKey = key, .altNames = "DNS:localhost,IP:127.0.0.1"});
    return pemOf(certificate.get());
}

} // namespace

TestCertificate::TestCertificate(std::string_view folderPrefix) {
    directory_ = makeTemporaryFolder(folderPrefix);

    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    certificatePem_ = korvane::test::certificatePem(key.get());
    privateKeyPem_ = keyPem(key.get());
    path_ = writeFile("server.pem", certificatePem_ + privateKeyPem_);
}

TestCertificate::~TestCertificate() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::filesystem::path TestCertificate::writeFile(std::string_view name,
                                                 std::string_view contents) const {
    const std::filesystem::path file = directory_ / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    check(out.good(), "writing a file");
    return file;
}

struct TestAuthority::State {
    KeyPtr key;
    CertificatePtr certificate;
    long serial = 1;
};

TestAuthority::TestAuthority(const TestCertificate& folder, std::string_view name)
    : folder_(folder), state_(std::make_unique<State>()) {
    state_->key.reset(EVP_EC_gen("P-256"));
    check(state_->key != nullptr, "EVP_EC_gen");
    state_->certificate = makeCertificate(
        {.commonName = std::string(name), .subjectKey = state_->key.get(), .authority = true});
    certificatePem_ = pemOf(state_->certificate.get());
    path_ = folder_.writeFile(std::string(name) + ".pem", certificatePem_);
}

TestAuthority::~TestAuthority() = default;

TestAuthority::Client TestAuthority::issue(std::string_view commonName, Validity validity) {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    const bool expired = validity == Validity::expired;
    const CertificatePtr certificate =
        makeCertificate({.commonName = std::string(commonName),
                         .subjectKey = key.get(),
                         .issuer = state_->certificate.get(),
                         .issuerKey = state_->key.get(),
                         .notBefore = expired ? -2L * 24 * 3600 : -3600,
                         .notAfter = expired ? -24L * 3600 : 7L * 24 * 3600,
                         .serial = ++state_->serial});
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    check(X509_digest(certificate.get(), EVP_sha256(), digest, &length) == 1, "X509_digest");
    Client client;
    client.certificateFile =
        folder_.writeFile(std::string(commonName) + ".crt", pemOf(certificate.get()));
    client.keyFile = folder_.writeFile(std::string(commonName) + ".key", keyPem(key.get()));
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (unsigned int i = 0; i < length; i += 3) {
        const unsigned long group = static_cast<unsigned long>(digest[i]) << 16 |
                                    (i + 1 < length ? digest[i + 1] << 8 : 0) |
                                    (i + 2 < length ? digest[i + 2] : 0);
        for (unsigned int c = 0; c < (length - i >= 3 ? 4u : length - i + 1); ++c) {
            client.thumbprint.push_back(kAlphabet[(group >> (18 - 6 * c)) & 0x3f]);
        }
    }
    return client;
}

} // namespace korvane::test
