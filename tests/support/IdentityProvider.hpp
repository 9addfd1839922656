#pragma once

#include "support/TestCertificate.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::test {

// An identity provider for tests: an HTTPS server on 127.0.0.1 with the test's certificate
// (self-signed, so the certificate file is also the CA to trust), answering each path as the
// test scripts it, on a thread of its own until it is destroyed.
//
//   TestCertificate certificate;
//   IdentityProvider provider(certificate);
//   provider.answer("/keys", {.headers = {{"Cache-Control", "max-age=600"}}, .body = set});
//   configure "jwksUri": provider.url("/keys"), "trustedCertificates": certificate.path()
//   provider.requests("/keys");   // how many requests asked for it so far
//
// A path without an answer gets 404. Connections close after one answer.
class IdentityProvider {
public:
    struct Answer {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers = {};
        std::string body = {};
        // How long the provider waits before it sends anything.
        std::chrono::milliseconds delay{0};
        // When not empty, sent as it is in place of an answer made of the above: a head and body
        // framed by the test.
        std::string raw = {};
    };

    // Listens on the port, or on a free one for 0; throws std::runtime_error when it cannot.
    explicit IdentityProvider(const TestCertificate& certificate, int port = 0);
    ~IdentityProvider();
    IdentityProvider(const IdentityProvider&) = delete;
    IdentityProvider& operator=(const IdentityProvider&) = delete;

    int port() const;
    // "https://127.0.0.1:PORT" followed by the path.
    std::string url(std::string_view path) const;
    // Replaces the answer for a path (the target of the request line, query included).
    void answer(const std::string& path, Answer answer);
    int requests(const std::string& path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace korvane::test
