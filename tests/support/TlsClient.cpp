#include "support/TlsClient.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace korvane::test {
namespace {

// One client context for all connections of a test run.
SSL_CTX* clientContext() {
    static SSL_CTX* const context = [] {
        SSL_CTX* created = SSL_CTX_new(TLS_client_method());
        if (created == nullptr) {
            throw std::runtime_error("SSL_CTX_new failed");
        }
        SSL_CTX_set_verify(created, SSL_VERIFY_NONE, nullptr);
        // A server that closes without close_notify still ends the reply cleanly.
        SSL_CTX_set_options(created, SSL_OP_IGNORE_UNEXPECTED_EOF);
#ifdef SIGPIPE
        // Writing to a server that has already closed must fail, not end the test process.
        std::signal(SIGPIPE, SIG_IGN);
#endif
        return created;
    }();
    return context;
}

std::string openSslError() {
    char text[256] = "no details";
    if (const unsigned long code = ERR_get_error(); code != 0) {
        ERR_error_string_n(code, text, sizeof text);
    }
    ERR_clear_error();
    return text;
}

} // namespace

TlsClient::TlsClient(int port, std::chrono::milliseconds timeout)
    : TlsClient(port, nullptr, timeout) {}

TlsClient::TlsClient(int port, const Identity& identity, std::chrono::milliseconds timeout)
    : TlsClient(port, &identity, timeout) {}

TlsClient::TlsClient(int port, const Identity* identity, std::chrono::milliseconds timeout)
    : tcp_(port, timeout), ssl_(SSL_new(clientContext()), SSL_free) {
    if (!ssl_ || SSL_set_fd(ssl_.get(), tcp_.descriptor()) != 1) {
        throw std::runtime_error("setting up TLS failed: " + openSslError());
    }
    if (identity != nullptr &&
        (SSL_use_certificate_file(ssl_.get(), identity->certificateFile.string().c_str(),
                                  SSL_FILETYPE_PEM) != 1 ||
         SSL_use_PrivateKey_file(ssl_.get(), identity->keyFile.string().c_str(),
                                 SSL_FILETYPE_PEM) != 1)) {
        throw std::runtime_error("loading the client certificate failed: " + openSslError());
    }
    SSL_set_tlsext_host_name(ssl_.get(), "localhost");
    if (SSL_connect(ssl_.get()) != 1) {
        throw std::runtime_error("TLS handshake failed: " + openSslError());
    }
}

TlsClient::~TlsClient() = default;

bool TlsClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        size_t written = 0;
        if (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) != 1) {
            ERR_clear_error();
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

bool TlsClient::receive(std::chrono::steady_clock::time_point deadline) {
    char buffer[16384];
    for (;;) {
        size_t count = 0;
        if (SSL_read_ex(ssl_.get(), buffer, sizeof buffer, &count) == 1) {
            received_.append(buffer, count);
            return true;
        }
        const int error = SSL_get_error(ssl_.get(), 0);
        ERR_clear_error();
        // The socket's receive timeout is the deadline; on Windows it shows as an error rather
        // than as a read to retry, and must not pass for the server closing the connection.
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("server did not answer or close the connection in time");
        }
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            return false;
        }
    }
}

std::string TlsClient::readAll() {
    const auto deadline = std::chrono::steady_clock::now() + tcp_.timeout();
    while (receive(deadline)) {
    }
    return std::exchange(received_, {});
}

std::string TlsClient::readUntil(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + tcp_.timeout();
    std::size_t found;
    while ((found = received_.find(text)) == std::string::npos) {
        if (!receive(deadline)) {
            return std::exchange(received_, {});
        }
    }
    std::string piece = received_.substr(0, found + text.size());
    received_.erase(0, found + text.size());
    return piece;
}

std::string TlsClient::readResponse(bool toHead) {
    const auto deadline = std::chrono::steady_clock::now() + tcp_.timeout();
    std::size_t headEnd;
    while ((headEnd = received_.find("\r\n\r\n")) == std::string::npos) {
        if (!receive(deadline)) {
            return std::exchange(received_, {});
        }
    }
    headEnd += 4;
    std::string head = received_.substr(0, headEnd);
    const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    for (char& c : head) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::size_t length = 0;
    if (!toHead && status >= 200 && status != 204 && status != 304) {
        const std::size_t field = head.find("\r\ncontent-length:");
        if (field == std::string::npos) {
            return readAll();
        }
        length = std::strtoull(head.c_str() + field + 17, nullptr, 10);
    }
    while (received_.size() < headEnd + length) {
        if (!receive(deadline)) {
            return std::exchange(received_, {});
        }
    }
    std::string answer = received_.substr(0, headEnd + length);
    received_.erase(0, headEnd + length);
    return answer;
}

std::string TlsClient::protocol() const {
    return SSL_get_version(ssl_.get());
}

std::string TlsClient::serverCertificatePem() const {
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    X509* certificate = SSL_get0_peer_certificate(ssl_.get());
    if (!bio || certificate == nullptr || PEM_write_bio_X509(bio.get(), certificate) != 1) {
        ERR_clear_error();
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string TlsClient::exchange(int port, std::string_view request) {
    TlsClient client(port);
    client.send(request);
    const bool toHead = request.starts_with("HEAD ");
    std::string reply;
    std::string answer;
    do {
        answer = client.readResponse(toHead);
        reply += answer;
    } while (answer.starts_with("HTTP/1.1 1"));
    return reply;
}

} // namespace korvane::test
