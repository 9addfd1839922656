/*
 * Builds a complete model around the pieces a test supplies, runs korvane-host on it and gives the
 * test signed tokens and raw TLS exchanges. The constructor generates the signing key, writes the
 * key files and the test's own files, then the model that names them, and starts the runner last.
 * The private key stays in memory, so token() signs what the runner can check with the public
 * half. request() builds on token(), and becomes() repeats exchange() until the status line fits.
 */
#include "Harness.hpp"

#include "support/TcpConnection.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/TlsClient.hpp"

#include "jwt/Jwt.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace korvane::test {
namespace {

// The servers' files lie in folders named with letters from outside ASCII, beyond the BMP too:
// key files, key sets and certificates are found by their UTF-8 paths on every platform.
constexpr std::string_view kFolderPrefix =
    "korvane-e2e-Schl\xC3\xBCssel-\xE2\x82\xAC-\xF0\x9F\x94\x91-";

// How long the runner may take to get ready; generous for sanitizer builds.
constexpr std::chrono::seconds kStartTimeout{60};

// Binary mode keeps line ends as given on every platform. The flush brings out errors of buffered
// writes, and a file that could not be opened fails the same check.
void writeFile(const std::filesystem::path& path, std::string_view contents) {
    std::ofstream file(path, std::ios::binary);
    file << contents;
    if (!file.flush())
        throw std::runtime_error("cannot write " + utf8Text(path));
}

// The private key is written without a cipher, so reading it takes no password.
std::string pem(EVP_PKEY* key, bool privateKey) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    const int written =
        privateKey ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                   : PEM_write_bio_PUBKEY(bio.get(), key);
    if (written != 1)
        throw std::runtime_error("cannot write a PEM key");
    // BIO_get_mem_data only lends a pointer into the BIO's memory, so the bytes are copied before
    // `bio` is freed.
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// A JSON string literal for a path.
std::string quoted(const std::filesystem::path& path) {
    // Serializing escapes what JSON requires: C:\a becomes "C:\\a", quotes included.
    return picojson::value(utf8Text(path)).serialize();
}

// Leaves out the comma when `more` is empty, since JSON allows none before a closing brace.
std::string joined(std::string_view first, std::string_view more) {
    std::string text(first);
    if (!more.empty())
        text.append(", ").append(more);
    return text;
}

} // namespace

Harness::Folder::Folder() {
    path = makeTemporaryFolder(kFolderPrefix);
}

// The error_code overload keeps a failed removal from throwing out of a destructor.
Harness::Folder::~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// If this throws, ~Harness does not run, but the members already built are destroyed, so the
// folder is still removed.
Harness::Harness(const Model& model) : certificate_(kFolderPrefix), port_(freeLoopbackPort()) {
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"),
                                                                  &EVP_PKEY_free);
    if (!key)
        throw std::runtime_error("cannot generate a token-signing key");
    signingKey_ = pem(key.get(), true);
    writeFile(signingKeyFile(), signingKey_);
    const std::filesystem::path publicKey = folder_.path / "token-public.pem";
    writeFile(publicKey, pem(key.get(), false));

    for (const auto& [name, content] : model.files)
        writeFile(folder_.path / name, content);
    // The default, replaced as a whole when the model brings its own verification.
    std::string verification = R"("@ES256": {"keyFile": )" + quoted(publicKey) + "}";
    if (!model.verification.empty()) {
        verification = model.verification;
        const std::string folder = utf8Text(folder_.path.generic_u8string());
        // The folder goes unescaped into a JSON string, hence its form with forward slashes. The
        // search resumes at the inserted text, so the path must not itself contain "$DIR".
        for (std::size_t at = 0; (at = verification.find("$DIR", at)) != std::string::npos;)
            verification.replace(at, 4, folder);
    }
    const std::string authentication =
        joined(R"("issuer": ")" + std::string(kIssuer) + R"(", "audience": ")" +
                   std::string(kAudience) + R"(", "verification": {)" + verification + "}",
               model.authentication);
    // The two braces after the authentication members close "@JWT" and "authentication".
    const std::string server =
        joined(R"("provider": "WebService", "class": "Server", "portNumber": )" +
                   std::to_string(port_) + R"(, "serverCertificate": )" +
                   quoted(certificate_.path()) + R"(, "authentication": {"@JWT": {)" +
                   authentication + R"(}}, "endpoints": {)" + model.endpoints + "}",
               model.serverMembers);
    const std::filesystem::path modelFile = folder_.path / "model.json";
    writeFile(modelFile, "{\n\"elements\": {" + model.elements +
                             "},\n\"microservices\": {\"web\": {" + server + "}}\n}\n");

    process_ = std::make_unique<ChildProcess>("korvane-host",
                                              std::vector<std::string>{utf8Text(modelFile)});
    if (!process_->waitForError("korvane-host: ready\n", kStartTimeout)) {
        // Stopped first, to have the exit status for the message along with both outputs.
        const int status = process_->stop();
        throw std::runtime_error("korvane-host did not get ready (exit status " +
                                 std::to_string(status) + ")\nstandard error:\n" +
                                 process_->standardError() + "\nstandard output:\n" +
                                 process_->standardOutput());
    }
}

// Members are destroyed in reverse order: process_ goes first and folder_ last, so the files
// outlast the runner.
Harness::~Harness() = default;

std::string
Harness::token(const std::vector<std::pair<std::string, picojson::value>>& claims) const {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    auto builder = jwt::create();
    builder.set_type("JWT")
        .set_payload_claim("iss", picojson::value(std::string(kIssuer)))
        .set_payload_claim("aud", picojson::value(std::string(kAudience)))
        .set_payload_claim("iat", picojson::value(now))
        .set_payload_claim("exp", picojson::value(now + 3600));
    // Set after the defaults, so a claim of the same name wins: {"exp", "tomorrow"} replaces the
    // number.
    for (const auto& [name, value] : claims)
        builder.set_payload_claim(name, value);
    return builder.sign(*jwt::algorithm::make_signer("ES256", signingKey_));
}

std::string Harness::request(std::string_view method, std::string_view target,
                             std::optional<std::string_view> body) const {
    std::string text;
    text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
    text.append("Authorization: Bearer ").append(token()).append("\r\n");
    // An empty body still gets "Content-Length: 0"; only a missing one leaves the header out.
    if (body)
        text.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
    text.append("\r\n");
    if (body)
        text.append(*body);
    return text;
}

std::string Harness::exchange(std::string_view bytes) const {
    return TlsClient::exchange(port_, bytes);
}

bool Harness::becomes(const std::string& request, const std::string& status) const {
    using namespace std::chrono_literals;
    // Tries at once, then every 100 ms. The time is checked only between attempts, so a slow
    // exchange can run past the 30 s.
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
        if (statusLine(exchange(request)) == status)
            return true;
    }
    return false;
}

std::string Harness::statusLine(const std::string& reply) {
    // Without a line break, find gives npos, and npos + 1 wraps to 0: the result is empty and
    // matches no status line.
    return reply.substr(0, reply.find('\n') + 1);
}

} // namespace korvane::test
