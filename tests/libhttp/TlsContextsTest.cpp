// The server's TLS contexts when their files are replaced: which replacements new handshakes
// take, which are refused (logged once, counted, the context in use kept), and that a context
// already taken stays as it was. The watcher's checks are made one at a time by the test.
#include "libhttp/TlsContexts.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/TestCertificate.hpp"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace korvane::test {
namespace {

using korvane::libhttp::TlsContexts;
using File = TlsContexts::File;

std::string pemOf(const X509* certificate) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (certificate == nullptr || PEM_write_bio_X509(bio.get(), certificate) != 1) {
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The certificate a handshake on the context presents.
std::string presented(const TlsContexts::Context& context) {
    return context ? pemOf(SSL_CTX_get0_certificate(context.get())) : std::string();
}

// The names of the authorities a handshake on the context asks a client certificate of.
std::vector<std::string> askedFor(const TlsContexts::Context& context) {
    std::vector<std::string> names;
    if (!context) {
        return names;
    }
    const STACK_OF(X509_NAME)* list = SSL_CTX_get_client_CA_list(context.get());
    for (int i = 0; i < sk_X509_NAME_num(list); ++i) {
        char text[256];
        X509_NAME_oneline(sk_X509_NAME_value(list, i), text, sizeof text);
        names.emplace_back(text);
    }
    return names;
}

// The private key, encrypted with a pass phrase.
std::string encrypted(const std::string& keyPem) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), &BIO_free);
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    char phrase[] = "phrase";
    PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_128_cbc(), phrase,
                                  sizeof phrase - 1, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Contexts made from the first certificate's file, whose replacements a test writes by rename;
// the lines they log are kept.
struct Watched {
    explicit Watched(const TestCertificate& first, const std::filesystem::path& authorities = {})
        : tls([this](const std::string& line) { lines.push_back(line); }), file(first.path()) {
        const auto problem = tls.load({utf8Text(file), utf8Text(authorities), true});
        EXPECT_FALSE(problem) << *problem;
    }

    // Replaces the file as a tool should, by renaming a complete one over it.
    void replace(const std::filesystem::path& target, const std::string& content) {
        const std::filesystem::path next = target.parent_path() / "next.tmp";
        std::ofstream(next, std::ios::binary) << content;
        replaceFile(next, target);
    }
    void replace(const std::string& content) { replace(file, content); }

    std::vector<std::string> lines;
    TlsContexts tls;
    std::filesystem::path file;
};

TEST(TlsContexts, AReplacementThatCannotServeIsLoggedOnceAndTheCertificateInUseStays) {
    const TestCertificate first;
    const TestCertificate second;
    const std::string renewed = second.certificatePem() + second.privateKeyPem();
    struct Case {
        const char* name;
        std::string content;
        std::string reason;
    };
    const Case cases[] = {
        {"certificate only", second.certificatePem(), "it holds no private key"},
        {"a key of another certificate", second.certificatePem() + first.privateKeyPem(),
         "its private key does not match the certificate"},
        {"not PEM", "a certificate is due here\n", "it holds no certificate"},
        {"encrypted key", second.certificatePem() + encrypted(second.privateKeyPem()),
         "its private key is encrypted"},
        // Read while a tool was still writing it in place.
        {"written half-way", renewed.substr(0, renewed.size() / 2), "it holds no"},
    };
    Watched watched(first);
    const std::string stays = "certificate file \"" + utf8Text(watched.file) +
                              "\" not reloaded, the certificate in use stays: ";
    std::uint64_t failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        watched.lines.clear();
        watched.replace(c.content);
        watched.tls.check();
        watched.tls.check();
        ASSERT_EQ(watched.lines.size(), 1u);
        EXPECT_EQ(watched.lines[0].rfind(stays + c.reason, 0), 0u) << watched.lines[0];
        EXPECT_EQ(watched.tls.failed(File::certificate), ++failures);
        EXPECT_EQ(presented(watched.tls.current()), first.certificatePem());
    }

    // A good one after them is taken; a context taken before stays as it was.
    const TlsContexts::Context before = watched.tls.current();
    const std::unique_ptr<SSL, decltype(&SSL_free)> open(SSL_new(before.get()), &SSL_free);
    watched.lines.clear();
    watched.replace(renewed);
    watched.tls.check();
    EXPECT_EQ(watched.lines, std::vector<std::string>{"certificate file \"" +
                                                      utf8Text(watched.file) + "\" reloaded"});
    EXPECT_EQ(watched.tls.reloaded(File::certificate), 1u);
    EXPECT_EQ(presented(watched.tls.current()), second.certificatePem());
    EXPECT_EQ(pemOf(SSL_get_certificate(open.get())), first.certificatePem());
    EXPECT_EQ(presented(before), first.certificatePem());
}

TEST(TlsContexts, AFileThatCannotBeReadIsReportedWhenTheNextReadFailsTheSameWay) {
    const TestCertificate first;
    Watched watched(first);
    const TlsContexts::Context before = watched.tls.current();
    std::filesystem::remove(watched.file);
    watched.tls.check();
    EXPECT_TRUE(watched.lines.empty()) << "a moment unreadable, as during a rename on Windows";
    watched.tls.check();
    watched.tls.check();
    ASSERT_EQ(watched.lines.size(), 1u);
    EXPECT_NE(watched.lines[0].find("not reloaded, the certificate in use stays: cannot open it"),
              std::string::npos)
        << watched.lines[0];
    EXPECT_EQ(watched.tls.failed(File::certificate), 1u);
    EXPECT_EQ(watched.tls.current(), before);

    // The same content back again: nothing to reload.
    watched.replace(first.certificatePem() + first.privateKeyPem());
    watched.tls.check();
    EXPECT_EQ(watched.lines.size(), 1u);
    EXPECT_EQ(watched.tls.reloaded(File::certificate), 0u);
    EXPECT_EQ(watched.tls.current(), before);
}

// The authorities' file is reloaded the same way, and each file's replacement is combined with
// the other's content in use.
TEST(TlsContexts, ReplacedAuthoritiesAreAskedForWithTheCertificateInUse) {
    const TestCertificate first;
    const TestCertificate second;
    const TestAuthority plant(first, "plant-ca");
    const TestAuthority renewedPlant(first, "plant-ca-2");
    Watched watched(first, plant.path());
    EXPECT_EQ(askedFor(watched.tls.current()), std::vector<std::string>{"/CN=plant-ca"});

    watched.replace(plant.path(), renewedPlant.certificatePem() + plant.certificatePem());
    watched.tls.check();
    EXPECT_EQ(watched.tls.reloaded(File::clientAuthorities), 1u);
    EXPECT_EQ(askedFor(watched.tls.current()),
              (std::vector<std::string>{"/CN=plant-ca-2", "/CN=plant-ca"}));
    EXPECT_EQ(SSL_CTX_get_verify_mode(watched.tls.current().get()),
              SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    EXPECT_EQ(presented(watched.tls.current()), first.certificatePem());

    watched.replace(plant.path(), "no authority\n");
    watched.tls.check();
    EXPECT_EQ(watched.tls.failed(File::clientAuthorities), 1u);
    ASSERT_FALSE(watched.lines.empty());
    EXPECT_EQ(watched.lines.back(),
              "client certificate authorities \"" + utf8Text(plant.path()) +
                  "\" not reloaded, the authorities in use stay: it holds no certificate (no "
                  "\"-----BEGIN CERTIFICATE-----\" block)");

    watched.replace(second.certificatePem() + second.privateKeyPem());
    watched.tls.check();
    EXPECT_EQ(presented(watched.tls.current()), second.certificatePem());
    EXPECT_EQ(askedFor(watched.tls.current()),
              (std::vector<std::string>{"/CN=plant-ca-2", "/CN=plant-ca"}));
}

} // namespace
} // namespace korvane::test
