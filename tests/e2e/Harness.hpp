#pragma once

#include "support/ChildProcess.hpp"
#include "support/TestCertificate.hpp"

#include <picojson.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::test {

// A web service Server run by the real korvane-host on a free port, with a generated model, a
// throw-away TLS certificate and an ES256 token-signing key, all in a temporary folder that is
// removed again. Tests talk raw TLS to it and compare whole responses.
//
//   Harness server({.elements = R"("t": {"type": "double", "value": 1.5})",
//                   .endpoints = R"("/plant/t": "t")"});
//   std::string reply = server.exchange(server.request("GET", "/plant/t"));
//
// The runner is stopped by the destructor (or by stop()), whatever the test's outcome.
class Harness {
public:
    // Pieces of the model, each the inside of a JSON object (members without braces) or empty.
    struct Model {
        std::string elements = {};       // members of the model's "elements"
        std::string endpoints = {};      // members of the Server's "endpoints"
        std::string serverMembers = {};  // further members of the Server, "extraReadAttributes"
        std::string authentication = {}; // further members of "@JWT", e.g. "realm" or "claims"
        // Members of "verification" instead of the ES256 key file; "$DIR" stands for the
        // folder, where `files` (name, content) are written before the runner starts.
        std::string verification = {};
        std::vector<std::pair<std::string, std::string>> files = {};
    };

    // The issuer and audience that the Server requires and token() puts in.
    static constexpr std::string_view kIssuer = "korvane-e2e-issuer";
    static constexpr std::string_view kAudience = "korvane-e2e";

    // Writes the files, starts the runner and waits until it is ready; throws
    // std::runtime_error with the runner's output when it does not get ready.
    explicit Harness(const Model& model);
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    int port() const { return port_; }
    // The Server's self-signed certificate, which a client trusts as its own authority.
    const TestCertificate& certificate() const { return certificate_; }
    const std::filesystem::path& directory() const { return folder_.path; }
    ChildProcess& process() { return *process_; }

    // The PEM private key that signs token(), for tools that make their own tokens.
    std::filesystem::path signingKeyFile() const { return folder_.path / "token-key.pem"; }
    // A valid ES256 token: "iss", "aud", "iat", "exp" one hour ahead, then the given claims,
    // which add to or replace those.
    std::string
    token(const std::vector<std::pair<std::string, picojson::value>>& claims = {}) const;
    // "METHOD target HTTP/1.1", Host, the Authorization header with token(), a Content-Length
    // header when there is a body, the blank line and the body.
    std::string request(std::string_view method, std::string_view target,
                        std::optional<std::string_view> body = std::nullopt) const;
    // Connects over TLS, sends the bytes and returns everything the server sends back.
    std::string exchange(std::string_view bytes) const;
    // Sends the request, each time on a new connection, until its answer has the status line
    // (with its line end); false after a long time without it.
    bool becomes(const std::string& request, const std::string& status) const;

    // The status line of a reply, with its line end.
    static std::string statusLine(const std::string& reply);

    // Stops the runner; its exit status.
    int stop() { return process_->stop(); }

private:
    // A fresh folder under the system's temporary folder, removed with everything in it.
    struct Folder {
        Folder();
        ~Folder();
        Folder(const Folder&) = delete;
        Folder& operator=(const Folder&) = delete;
        std::filesystem::path path;
    };

    Folder folder_;
    TestCertificate certificate_;
    std::string signingKey_;
    int port_;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace korvane::test
