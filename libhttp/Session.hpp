#pragma once

#include "libhttp/Exchange.hpp"
#include "libhttp/TlsStream.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>

struct httplib_context;

namespace korvane::libhttp {

struct Limits;

// The I/O side of one accepted connection, for as many requests as it carries: the TLS handshake,
// each request's head and whole body, sending each answer, keeping the connection for the next
// request or closing it. Every step is a completion handler on the connection's strand, under one
// deadline. A request that is all there goes to kit.dispatch(), which runs its callback on the
// strand and comes back with finish() or checked(); no callback ever waits for the network.
//
//   auto session = std::make_shared<Session>(kit, std::move(socket));
//   session->start();        // on its strand; each request goes to kit.dispatch(...)
//   ... the callback works on session->exchange(), then session->finish()
class Session : public std::enable_shared_from_this<Session> {
public:
    using Clock = std::chrono::steady_clock;
    using Socket = boost::asio::ip::tcp::socket;

    // Bodies up to this size are read before the request callback runs; a larger one (by its
    // announced length, or once this much has come), or one whose client waits for
    // "100 Continue", is first shown to the check callback.
    static constexpr std::size_t kPrefetchLimit = 64 * 1024;

    // How readily the kit closes the connection to make room: a kept connection between requests
    // first, then one still in its handshake or first head.
    enum class Idleness { busy, starting, waiting };

    Session(httplib_context& kit, Socket socket);

    // I/O side; each is posted to the connection's strand.
    void start();
    void evict();
    void abort();
    Idleness idleness() const { return idleness_; }
    Socket::executor_type executor() { return socket_.get_executor(); }

    // For the kit's callbacks, on the strand: the exchange they work on, then finish() after the
    // request callback (the answer is sent) or checked() after the check callback.
    Exchange& exchange() { return exchange_; }
    void finish();
    void checked(bool answered);

    std::list<std::weak_ptr<Session>>::iterator place; // in the kit's registry

private:
    void readHello();
    void onHelloRead(boost::system::error_code ec, std::size_t bytes);
    void onHandshake(boost::system::error_code ec);
    void nextRequest();
    void parseHead();
    void onHeadRead(boost::system::error_code ec, std::size_t bytes);
    void onHead();
    void takeBody(std::size_t limit);
    void onBodyRead(boost::system::error_code ec, std::size_t bytes, std::size_t limit);
    void refuse(const Refusal& refusal);
    // Refuses a request whose head or body does not parse, and logs it as a drop.
    void refuseMalformed(const Refusal& refusal);
    void sendAnswer();
    void writeAnswer();
    void onAnswerWritten(boost::system::error_code ec, std::size_t bytes);
    void closeGracefully();
    void close();

    // One deadline for whatever the connection waits for. The timer's handler compares it with the
    // clock: once passed, it cancels the socket's operations, whose handlers then see timedOut_;
    // before, it waits again. So a handler already queued when the deadline moved does not end
    // the next operation, and a deadline that moves later costs nothing until the timer comes.
    void setDeadline(Clock::time_point deadline);
    void watchDeadline();
    Clock::time_point bodyDeadline() const;

    httplib_context& kit_;
    const Limits& limits_;
    Socket socket_;
    std::optional<TlsStream> tls_;
    boost::asio::steady_timer timer_;
    boost::beast::flat_buffer buffer_;
    Exchange exchange_;
    std::atomic<Idleness> idleness_ = Idleness::starting;

    // The client's first TLS record (its hello), read before any TLS state is made, so that a
    // client that stalls within its hello holds a few hundred bytes rather than a TLS session.
    std::string hello_;
    std::size_t helloFill_ = 0;

    // Strand side.
    bool closed_ = false;
    bool timedOut_ = false;
    Clock::time_point deadline_;
    bool keep_ = false;     // the connection stays for another request after this answer
    unsigned requests_ = 0; // requests whose head has come on this connection
    Clock::time_point bodyStart_;
    std::size_t bodyBytes_ = 0; // body bytes received for the current request
    std::size_t sent_ = 0;      // bytes of the current answer sent
};

} // namespace korvane::libhttp
