#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace korvane::test {

// A throw-away ECDSA P-256 self-signed certificate for "localhost" and 127.0.0.1, written with its
// private key into one PEM file in a fresh temporary folder that is removed again on destruction;
// the folder's name starts with the prefix (UTF-8).
//
//   TestCertificate certificate;
//   options = {"ssl_certificate", certificate.path().c_str(), ...};
class TestCertificate {
public:
    explicit TestCertificate(std::string_view folderPrefix = "korvane-cert-");
    ~TestCertificate();
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

    // The file with the certificate followed by the private key.
    const std::filesystem::path& path() const { return path_; }
    const std::string& certificatePem() const { return certificatePem_; }
    const std::string& privateKeyPem() const { return privateKeyPem_; }

    // Writes another file into the same folder (for broken or recombined certificate files).
    std::filesystem::path writeFile(std::string_view name, std::string_view contents) const;

private:
    std::filesystem::path directory_;
    std::filesystem::path path_;
    std::string certificatePem_;
    std::string privateKeyPem_;
};

// A throw-away certificate authority (ECDSA P-256) whose certificate is written into a
// TestCertificate's folder, and which issues client certificates into it, valid or expired.
//
//   TestAuthority authority(serverCertificate);
//   TestAuthority::Client line1 = authority.issue("line1");
//   options = {"ssl_client_ca_file", authority.path().c_str(), ...};
class TestAuthority {
public:
    enum class Validity { valid, expired };
    // A client certificate and its key, each in a PEM file, and its SHA-256 thumbprint
    // (base64url of the digest of its DER form, as a token's "cnf" names it).
    struct Client {
        std::filesystem::path certificateFile;
        std::filesystem::path keyFile;
        std::string thumbprint;
    };

    // `name` is the authority's common name and its file's name; the folder outlives it.
    explicit TestAuthority(const TestCertificate& folder, std::string_view name = "test-ca");
    ~TestAuthority();
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::string& certificatePem() const { return certificatePem_; }

    // A client certificate for the common name (also its files' name), signed by this authority.
    Client issue(std::string_view commonName, Validity validity = Validity::valid);

private:
    struct State;
    const TestCertificate& folder_;
    std::unique_ptr<State> state_;
    std::filesystem::path path_;
    std::string certificatePem_;
};

} // namespace korvane::test
