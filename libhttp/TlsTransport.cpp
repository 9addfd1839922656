/*
 * Carries one accepted connection, first as plain bytes on socket_ and, once startTls() has filled
 * tls_, through the TLS layer built over that same socket. Reads, writes, the handshake and the
 * certificate queries go through tls_ without testing it, so startTls() must come first. cancel()
 * and close() act on the socket below, and so work in either phase.
 */
#include "libhttp/TlsTransport.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>

namespace korvane::libhttp {

namespace net = boost::asio;
using boost::system::error_code;

// The timer takes its executor from the member socket_, since the parameter has been moved from;
// this relies on socket_ being declared before timer_.
TlsTransport::TlsTransport(Socket socket, const TlsContexts& contexts)
    : socket_(std::move(socket)), contexts_(contexts), timer_(socket_.get_executor()) {}

bool TlsTransport::peer(std::string& address, unsigned short& port) {
    error_code ec;
    const auto endpoint = socket_.remote_endpoint(ec);
    // On failure, as when the client has already disconnected, address and port keep what they
    // held.
    if (ec) {
        return false;
    }
    address = endpoint.address().to_string();
    port = endpoint.port();
    return true;
}

void TlsTransport::readRaw(net::mutable_buffer buffer, Completion done) {
    socket_.async_read_some(buffer, std::move(done));
}

void TlsTransport::startTls() {
    // The connection keeps the context it takes, whatever replaces it for later handshakes.
    tls_.emplace(socket_, contexts_.current().get());
}

void TlsTransport::handshake(net::const_buffer hello, Completion done) {
    // readRaw has already taken these bytes off the socket, so the TLS layer can get them only
    // from this buffer.
    tls_->async_handshake(net::ssl::stream_base::server, hello, std::move(done));
}

CertificateFault TlsTransport::certificateFault(const error_code& ec, std::string_view& detail) {
    // Errors from outside TLS, such as an aborted operation, carry no OpenSSL reason code to
    // unpack, and leave detail untouched.
    if (ec.category() != net::error::get_ssl_category()) {
        return CertificateFault::none;
    }
    return libhttp::certificateFault(tls_->native_handle(), ERR_GET_REASON(ec.value()), detail);
}

PeerCertificate TlsTransport::peerCertificate() {
    return PeerCertificate::of(tls_->native_handle());
}

void TlsTransport::readSome(net::mutable_buffer buffer, Completion done) {
    tls_->async_read_some(buffer, std::move(done));
}

void TlsTransport::writeSome(net::const_buffer buffer, Completion done) {
    // May take only part of the buffer; the completion's byte count says how much.
    tls_->async_write_some(buffer, std::move(done));
}

void TlsTransport::write(net::const_buffer buffer, Completion done) {
    net::async_write(*tls_, buffer, std::move(done));
}

void TlsTransport::shutdown(Completion done) {
    // Asio reports only an error here, so a count of 0 fills the Completion's second argument.
    tls_->async_shutdown([done = std::move(done)](error_code ec) { done(ec, 0); });
}

void TlsTransport::cancel() noexcept {
    error_code ignored;
    // The overload taking an error_code does not throw; an exception leaving this noexcept method
    // would end the process.
    socket_.cancel(ignored);
}

void TlsTransport::close() noexcept {
    error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void TlsTransport::wait(Completion done) {
    timer_.async_wait([done = std::move(done)](error_code ec) { done(ec, 0); });
}

} // namespace korvane::libhttp
