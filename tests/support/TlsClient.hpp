#pragma once

#include "support/TcpConnection.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;

namespace korvane::test {

// A TLS client that sends raw bytes to a server on 127.0.0.1 and reads the whole reply. It does
// not check the server's certificate: tests run against throw-away self-signed ones.
//
//   std::string reply = TlsClient::exchange(port, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
class TlsClient {
public:
    // Connects and completes the handshake; throws std::runtime_error when either fails.
    explicit TlsClient(int port, std::chrono::milliseconds timeout = kClientTimeout);
    // A client certificate (PEM) and its private key, which the client shows when asked.
    struct Identity {
        std::filesystem::path certificateFile;
        std::filesystem::path keyFile;
    };
    TlsClient(int port, const Identity& identity,
              std::chrono::milliseconds timeout = kClientTimeout);
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // False when the peer stopped accepting bytes before all were sent.
    bool send(std::string_view bytes);
    // Everything until the server closes the connection; throws std::runtime_error when nothing
    // ends the stream within the timeout.
    std::string readAll();
    // One answer, as its framing says: the head, then as many bytes as its Content-Length (none
    // for a HEAD request, a 1xx, 204 or 304 status), or everything until the server closes when
    // it gives no length. Less when the server closes first; throws std::runtime_error when the
    // answer is not complete within the timeout.
    std::string readResponse(bool toHead = false);
    // Everything up to and including the first `text` still unread, for a streamed answer read
    // piece by piece; what has come so far, when the server closes first. Throws
    // std::runtime_error when it does not come within the timeout.
    std::string readUntil(std::string_view text);
    // Ends our sending direction at the TCP level without closing TLS, as a client that breaks
    // off; the server's TLS session then fails, so no reply is to be expected.
    void breakOff() { tcp_.shutdownWrite(); }
    // The negotiated protocol version, such as "TLSv1.3".
    std::string protocol() const;
    // The certificate the server presented, PEM.
    std::string serverCertificatePem() const;

    // Connects, sends the request and returns its answer (after any "100 Continue").
    static std::string exchange(int port, std::string_view request);

private:
    TlsClient(int port, const Identity* identity, std::chrono::milliseconds timeout);

    // Reads more into received_; false when the server closed the connection.
    bool receive(std::chrono::steady_clock::time_point deadline);

    TcpConnection tcp_;
    std::string received_; // read and not yet returned
    std::unique_ptr<SSL, void (*)(SSL*)> ssl_;
};

} // namespace korvane::test
