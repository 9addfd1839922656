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

std::string certificatePem(EVP_PKEY* key) {
    CertificatePtr certificate(X509_new());
    check(certificate != nullptr, "X509_new");
    X509* x = certificate.get();
    check(X509_set_version(x, 2), "X509_set_version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(x), 1), "setting the serial number");
    check(X509_gmtime_adj(X509_getm_notBefore(x), -3600), "setting notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600), "setting notAfter");
    check(X509_set_pubkey(x, key), "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(x);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                     0),
          "setting the subject");
    check(X509_set_issuer_name(x, name), "setting the issuer");
    ExtensionPtr altNames(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"));
    check(altNames && X509_add_ext(x, altNames.get(), -1), "adding subjectAltName");
    check(X509_sign(x, key, EVP_sha256()) > 0, "X509_sign");

    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), x), "writing the certificate");
    return drain(bio.get());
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

} // namespace korvane::test
