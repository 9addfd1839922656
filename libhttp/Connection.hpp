#pragma once

#include "libhttp/RequestParser.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct httplib_context;

namespace korvane::libhttp {

// One accepted connection and its one request. Its I/O thread side (handshake, head, the first
// 64 KiB of the body, sending the answer, closing) runs as completion handlers on the connection's
// strand; then the connection belongs to one worker thread. Answers up to 16 KiB are kept and sent
// when the callback returns, so a usual request crosses threads twice: to the worker and back.
// Larger writes, and reads beyond what the I/O side took in, run on the strand while the worker
// waits for them, each with a deadline. So a client that sends slowly holds a worker only when its
// body is larger than what the I/O side takes in.
//
//   auto connection = std::make_shared<Connection>(kit, std::move(socket));
//   connection->start();                      // handshake and head; then kit.dispatch(connection)
//   int n = connection->read(buffer, size);   // on the worker, while the callback runs
//   connection->finish();                     // after the callback: the kit closes it
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Clock = std::chrono::steady_clock;
    using Socket = boost::asio::ip::tcp::socket;

    static constexpr std::chrono::seconds kHeadTimeout{10};
    static constexpr std::chrono::seconds kBodyIdleTimeout{5};
    static constexpr std::chrono::seconds kWriteGrace{10};
    // Bytes per second a body or an answer must at least move at, after a grace of a few seconds.
    static constexpr std::size_t kMinimumRate = 16 * 1024;
    static constexpr std::chrono::seconds kLinger{2};
    // Bodies up to this size are read before the request goes to a worker.
    static constexpr std::size_t kPrefetchLimit = 64 * 1024;
    // Writes are gathered up to this size and sent together.
    static constexpr std::size_t kWriteBuffer = 16 * 1024;
    static constexpr std::size_t kAnswerReserve = 1024;

    Connection(httplib_context& kit, Socket socket);

    // I/O side; each is posted to the connection's strand by the kit.
    void start();
    void evict();
    void abort();
    // True until the request goes to a worker: the connection may be evicted.
    bool idle() const { return idle_; }
    Socket::executor_type executor() { return socket_.get_executor(); }

    // Worker side, while the request callback runs.
    const httplib_request_info& info() const { return parser_.info(); }
    int read(char* buffer, std::size_t length);
    int write(const char* data, std::size_t length);
    // Answers with the kit's own response unless something has been written already.
    void answer(const Refusal& refusal);
    // Hands the connection back to its strand, which closes it.
    void finish();

    std::list<std::weak_ptr<Connection>>::iterator place; // in the kit's registry

private:
    struct Outcome {
        boost::system::error_code ec;
        std::size_t bytes;
        bool timedOut;
    };

    void readHello();
    void onHelloRead(boost::system::error_code ec, std::size_t bytes);
    void onHandshake(boost::system::error_code ec);
    void readHead();
    void onHeadRead(boost::system::error_code ec, std::size_t bytes);
    void onDeadline(boost::system::error_code ec);
    void handOver();
    void prefetch();
    void onBodyRead(boost::system::error_code ec, std::size_t bytes);
    Clock::time_point bodyDeadline() const;
    // Logs a request the kit refuses for the client (a malformed head or body).
    void recordRefusal(const Refusal& refusal);
    void refuse(const Refusal& refusal);
    void sendPendingAndClose();
    void closeGracefully();
    void close();

    // Runs an operation on the strand and waits for it; the socket's operations are cancelled
    // when the deadline passes first.
    template <class Initiate> Outcome await(Clock::time_point deadline, const Initiate& initiate);
    void complete(const Outcome& outcome);
    // Sends what is pending and then more, while the worker waits.
    bool flush(std::string_view more);
    Clock::time_point writeDeadline(std::size_t length) const;

    httplib_context& kit_;
    Socket socket_;
    std::optional<boost::asio::ssl::stream<Socket&>> tls_;
    boost::asio::steady_timer timer_;
    boost::beast::flat_buffer buffer_;
    RequestParser parser_;
    std::atomic<bool> idle_ = true;
    // The client's first TLS record (its hello), read before any TLS state is made, so that a
    // client that stalls within its hello holds a few hundred bytes rather than a TLS session.
    std::string hello_;
    std::size_t helloFill_ = 0;

    // Strand side.
    bool closed_ = false;
    bool timedOut_ = false;

    // The start of the body, decoded, before the request went to a worker.
    std::string prefetched_;
    std::size_t prefetchedFill_ = 0;
    std::size_t prefetchedRead_ = 0;
    std::optional<Clock::time_point> bodyStart_;
    std::size_t bodyBytes_ = 0;

    // What the callback (or the kit for it) wrote and is not sent yet; the strand sends it after
    // the callback, or the worker when it grows past kWriteBuffer.
    std::string pending_;

    // A worker waiting for an operation on the strand: set with its outcome when it completes.
    // A mutex and condition variable rather than std::atomic::wait, whose libstdc++ form without a
    // futex (Windows) shares sleeping places between objects and can wake the wrong worker.
    std::mutex completion_;
    std::condition_variable completedSignal_;
    bool completed_ = false;
    Outcome outcome_{};

    // Worker side.
    bool failed_ = false;      // the connection broke: nothing more is read or written
    bool kitAnswered_ = false; // the kit answered for the callback; its writes are dropped
    bool written_ = false;     // the callback wrote something
    bool continued_ = false;   // "100 Continue" is sent
};

} // namespace korvane::libhttp
