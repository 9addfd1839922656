#pragma once

#include "libhttp/DropLog.hpp"
#include "libhttp/HeldBytes.hpp"
#include "libhttp/IoThreads.hpp"
#include "libhttp/Session.hpp"
#include "libhttp/libhttp.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvane::libhttp {

// The kit's limits. The C interface uses the defaults but for the keep-alive timeout, which is an
// option; the kit's own tests set them small to reach them.
struct Limits {
    // Beyond this many open connections (or what the process may open), idle ones are closed for
    // new ones: kept connections between requests first.
    std::size_t maxConnections = 4096;
    // From the accept to a complete first head, and from the first byte of a later head to its end.
    std::chrono::milliseconds headTimeout{10000};
    // How long a body may pause, and the rate in bytes per second it must keep once that long has
    // passed.
    std::chrono::milliseconds bodyIdleTimeout{5000};
    std::size_t minimumRate = 16 * 1024;
    // How long a client may take no byte of its answer before the connection is closed.
    std::chrono::milliseconds sendIdleTimeout{5000};
    // How long a closing connection waits for the client's close_notify.
    std::chrono::milliseconds linger{2000};
    // How long a kept connection waits for its next request; 0 closes after every answer.
    std::chrono::milliseconds keepAliveTimeout{0};
    // Requests one connection carries; the answer to the last says it closes.
    unsigned maxRequests = 1000;
    // Body, answer and read-buffer bytes held across all connections.
    std::size_t heldBytes = std::size_t{256} << 20;
};

} // namespace korvane::libhttp

// One running server: a loop per core (IoThreads) accepts connections, reads requests, runs the
// callbacks and sends answers. A thread runs a request's callback itself, where the request has
// come, so a request costs no hand-over between threads; at most 50 callbacks run at once, and a
// loop whose threads are all held in slow callbacks lets another in, so the other connections'
// I/O goes on.
struct httplib_context {
    static constexpr int kCallbackSlots = 50;

    // What the callbacks do with a request: the check callback sees its head while its body is
    // still on its way, or the request callback answers it.
    enum class Step { check, answer };

    httplib_context(const httplib_callbacks* callbacks, void* userData,
                    korvane::libhttp::Limits limits = {});
    ~httplib_context();

    // Reads the options, binds the port and starts the threads; false after logging why not.
    bool start(const char** options);
    void stop();

    void log(const httplib_connection* connection, const std::string& message) const;
    korvane::libhttp::DropLog& drops() { return drops_; }
    boost::asio::ssl::context& tls() { return tls_; }
    const korvane::libhttp::Limits& limits() const { return limits_; }
    // Kept connections waiting for their next request; for the kit's tests, which cannot tell
    // from the client side when its answer's last write has completed.
    std::size_t waitingConnections();
    korvane::libhttp::HeldBytes& heldBytes() { return heldBytes_; }
    bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
    // What httplib_get_stats reports (Stats.cpp).
    void stats(httplib_stats& stats);

    // Runs the callback for the request on this thread, on the connection's strand, when one of
    // the callback slots is free; else queues it for the next slot that frees.
    void dispatch(std::shared_ptr<korvane::libhttp::Session> session, Step step);
    void unregister(korvane::libhttp::Session& session);

    httplib_callbacks callbacks{};
    void* userData;

private:
    struct Job {
        std::shared_ptr<korvane::libhttp::Session> session;
        Step step;
    };

    bool configure(const char** options, boost::asio::ip::tcp::endpoint& endpoint);
    void accept();
    void retryAccept();
    void onAccept(unsigned generation, boost::system::error_code ec,
                  korvane::libhttp::Session::Socket socket);
    // After an exception escaped a handler, which may have taken the pending accept with it:
    // cancels it and accepts afresh.
    void restartAccept();
    // Registers and starts a connection; throws std::bad_alloc when there is no memory for it.
    void admit(korvane::libhttp::Session::Socket socket);
    // Closes up to `count` idle connections, kept ones between requests first.
    void evictIdle(std::size_t count);
    void flushDrops();
    // Runs a job in a slot the caller holds, then hands the slot on to a queued job or frees it.
    void run(Job job);

    korvane::libhttp::Limits limits_;
    std::size_t maxConnections_;
    korvane::libhttp::HeldBytes heldBytes_;
    korvane::libhttp::DropLog drops_;
    // Callback slots in use; a slot is taken without the mutex, and given back or handed on to a
    // queued job under it, so that no job waits while a slot is free.
    std::atomic<int> slotsInUse_ = 0;
    std::mutex queueMutex_;
    // Requests waiting for a slot, oldest first.
    std::deque<Job> queue_;
    // Set once by stop(); read by connections deciding whether to keep themselves.
    std::atomic<bool> stopping_ = false;
    std::mutex registryMutex_;
    std::list<std::weak_ptr<korvane::libhttp::Session>> registry_; // oldest first
    unsigned long long accepted_ = 0;                              // under registryMutex_
    // The most connections held since free memory was last given back to the system, and whether
    // that is about to be done; under registryMutex_.
    std::size_t peakSinceTrim_ = 0;
    bool trimPending_ = false;

    boost::asio::ssl::context tls_;
    // Threads the loops may start beyond their first: one for each callback slot held.
    korvane::libhttp::IoThreads::Budget spareThreads_{kCallbackSlots};
    // Declared after what connections use, so that they are destroyed, with the connections their
    // pending handlers still hold, before those.
    std::vector<std::unique_ptr<korvane::libhttp::IoThreads>> loops_;
    std::atomic<std::size_t> nextLoop_ = 0;
    // Like the connections', the acceptor's strand is carried by type.
    korvane::libhttp::Session::Strand acceptStrand_;
    boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, korvane::libhttp::Session::Strand>
        acceptor_;
    korvane::libhttp::Session::Timer acceptRetry_;
    unsigned acceptGeneration_ = 0; // on acceptStrand_: the accept whose completion counts
    korvane::libhttp::Session::Timer flushTimer_;
    korvane::libhttp::Session::Timer trimTimer_;
};

struct httplib_connection {
    korvane::libhttp::Exchange& exchange;
};
