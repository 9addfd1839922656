#pragma once

#include <filesystem>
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

} // namespace korvane::test
