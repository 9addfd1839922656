#pragma once

#include "libhttp/Connection.hpp"
#include "libhttp/DropLog.hpp"
#include "libhttp/libhttp.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::libhttp {

// The kit's fixed limits. The C interface always uses the defaults; the kit's own tests set them
// small to reach them.
struct Limits {
    // Beyond this many open connections, the oldest idle one is closed for each new one.
    std::size_t maxConnections = 4096;
};

} // namespace korvane::libhttp

// One running server: two I/O threads accept connections and carry them to a complete request
// head; fifty worker threads run the request callback for whole requests.
struct httplib_context {
    static constexpr int kIoThreads = 2;
    static constexpr int kWorkerThreads = 50;

    httplib_context(const httplib_callbacks* callbacks, void* userData,
                    korvane::libhttp::Limits limits = {});
    ~httplib_context();

    // Reads the options, binds the port and starts the threads; false after logging why not.
    bool start(const char** options);
    void stop();

    void log(const httplib_connection* connection, const std::string& message) const;
    korvane::libhttp::DropLog& drops() { return drops_; }
    boost::asio::ssl::context& tls() { return tls_; }

    // Queues a connection whose request head is complete for a worker thread.
    void dispatch(std::shared_ptr<korvane::libhttp::Connection> connection);
    void unregister(korvane::libhttp::Connection& connection);

    httplib_callbacks callbacks{};
    void* userData;

private:
    bool configure(const char** options, boost::asio::ip::tcp::endpoint& endpoint);
    void accept();
    void onAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
    void evictOldestIdle();
    void flushDrops();
    void work();

    const korvane::libhttp::Limits limits_;
    korvane::libhttp::DropLog drops_;
    std::mutex queueMutex_;
    std::condition_variable queued_;
    // Requests waiting for a worker: a ring that grows only when full, so that handing a request
    // over allocates nothing, and no memory taken on an I/O thread is released on a worker.
    std::vector<std::shared_ptr<korvane::libhttp::Connection>> queue_;
    std::size_t queueFront_ = 0;
    std::size_t queueSize_ = 0;
    bool stopping_ = false;
    std::mutex registryMutex_;
    std::list<std::weak_ptr<korvane::libhttp::Connection>> registry_; // oldest first

    boost::asio::ssl::context tls_;
    // Declared after what connections use, so that it is destroyed, with the connections its
    // pending handlers still hold, before those.
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer acceptRetry_;
    boost::asio::steady_timer flushTimer_;
    std::vector<std::thread> threads_;
    std::vector<std::thread> workers_;
};

struct httplib_connection {
    korvane::libhttp::Connection& connection;
};
