#pragma once

#include "libhttp/Strands.hpp"
#include "libhttp/TlsContexts.hpp"
#include "libhttp/TlsStream.hpp"
#include "libhttp/Transport.hpp"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>

namespace korvane::libhttp {

// A session's transport on an accepted socket: the hello read from the socket itself, then TLS
// over it (TlsStream), the steady clock and a timer on the connection's strand.
//
//   auto transport = std::make_unique<TlsTransport>(std::move(socket), kit.tls());
class TlsTransport final : public Transport {
public:
    // The socket and the timer carry the connection's strand by type: Asio's type-erased executor
    // may allocate where it cannot report a failure.
    using Socket = TlsStream::Socket;
    using Timer =
        boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, Strands::Strand>;

    TlsTransport(Socket socket, const TlsContexts& contexts);

    Clock::time_point now() const override { return Clock::now(); }
    bool peer(std::string& address, unsigned short& port) override;
    void readRaw(boost::asio::mutable_buffer buffer, Completion done) override;
    void startTls() override;
    void handshake(boost::asio::const_buffer hello, Completion done) override;
    CertificateFault certificateFault(const boost::system::error_code& ec,
                                      std::string_view& detail) override;
    PeerCertificate peerCertificate() override;
    void readSome(boost::asio::mutable_buffer buffer, Completion done) override;
    void writeSome(boost::asio::const_buffer buffer, Completion done) override;
    void write(boost::asio::const_buffer buffer, Completion done) override;
    void shutdown(Completion done) override;
    void cancel() noexcept override;
    void close() noexcept override;
    Clock::time_point expiry() const override { return timer_.expiry(); }
    void expiresAt(Clock::time_point when) override { timer_.expires_at(when); }
    void wait(Completion done) override;
    void cancelTimer() noexcept override { timer_.cancel(); }

private:
    Socket socket_;
    const TlsContexts& contexts_;
    std::optional<TlsStream> tls_;
    Timer timer_;
};

} // namespace korvane::libhttp
