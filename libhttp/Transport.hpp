#pragma once

#include "libhttp/PeerCertificate.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace korvane::libhttp {

class Session;

// A step of a session that an operation of its transport completes into, with the session it
// keeps alive. Of one type for every operation, so that a transport takes it without a
// type-erased handler, which would allocate.
struct Completion {
    std::shared_ptr<Session> session;
    void (Session::*step)(boost::system::error_code, std::size_t);

    void operator()(boost::system::error_code ec, std::size_t bytes) const;
};

// What a session runs on: the bytes to and from its client, the clock and the one timer of its
// deadlines. The kit's is TLS over an accepted socket and the steady clock (TlsTransport); the
// kit's tests give one in memory whose clock they move, so that a session's steps and deadlines
// are driven without sockets or waiting.
//
// Every operation completes into its Completion on the session's strand, never inside the call
// that starts it; one read and one write (or handshake, or shutdown) at a time. cancel() ends
// those in progress with operation_aborted.
class Transport {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~Transport() = default;

    virtual Clock::time_point now() const = 0;
    // The client's address (without brackets) and port; false when it is not known.
    virtual bool peer(std::string& address, unsigned short& port) = 0;

    // Before TLS: the client's first bytes as they come, for its hello.
    virtual void readRaw(boost::asio::mutable_buffer buffer, Completion done) = 0;
    // Makes the TLS state, which from then on counts in the connection's memory; throws when it
    // cannot.
    virtual void startTls() = 0;
    // The handshake, given the client's hello read before.
    virtual void handshake(boost::asio::const_buffer hello, Completion done) = 0;
    // Why a handshake failed, when it was for the client's certificate.
    virtual CertificateFault certificateFault(const boost::system::error_code& ec,
                                              std::string_view& detail) = 0;
    virtual PeerCertificate peerCertificate() = 0;
    virtual void readSome(boost::asio::mutable_buffer buffer, Completion done) = 0;
    virtual void writeSome(boost::asio::const_buffer buffer, Completion done) = 0;
    // All of `buffer`, or an error.
    virtual void write(boost::asio::const_buffer buffer, Completion done) = 0;
    // Says the connection ends (TLS close_notify) and waits for the client to say so too.
    virtual void shutdown(Completion done) = 0;
    virtual void cancel() noexcept = 0;
    virtual void close() noexcept = 0;

    // The timer: it completes once its expiry has come, or with operation_aborted when it is
    // moved or cancelled while waited for.
    virtual Clock::time_point expiry() const = 0;
    virtual void expiresAt(Clock::time_point when) = 0;
    virtual void wait(Completion done) = 0;
    virtual void cancelTimer() noexcept = 0;
};

} // namespace korvane::libhttp
