// Stopping the kit, in one order.
#include "libhttp/Kit.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <memory>

namespace net = boost::asio;
using boost::system::error_code;
using korvane::libhttp::Session;

bool httplib_context::beginStop() {
    std::lock_guard lock(queueMutex_);
    if (stopping_) {
        return false;
    }
    // From now on no slot is handed on: the requests waiting are answered by their connections.
    stopping_ = true;
    return true;
}

void httplib_context::shutdownEach() {
    std::lock_guard lock(registryMutex_);
    forEachHeld([](const std::shared_ptr<Session>& session) {
        net::post(session->executor(), [session] { session->shutdown(); });
    });
}

void httplib_context::stop() {
    // No certificate file is read again while the kit stops.
    tls_.stopWatching();
    if (!beginStop()) {
        return;
    }
    if (!loops_.front()->started()) {
        // Never started: nothing runs the posted work, and no connection was taken.
        return;
    }
    // Each step is bounded and goes on whatever failed before it, so that the loops stop.
    const auto deadline = std::chrono::steady_clock::now() + limits_.stopTimeout;
    const auto abortEach = [this] {
        forEachHeld([](const std::shared_ptr<Session>& session) {
            net::post(session->executor(), [session] { session->abort(); });
        });
    };
    try {
        net::post(acceptStrand_, [this] {
            error_code ignored;
            acceptor_.close(ignored);
            acceptRetry_.cancel();
            flushTimer_.cancel();
            trimTimer_.cancel();
            std::lock_guard lock(registryMutex_);
            acceptorClosed_ = true;
            stopProgress_.notify_all();
        });
        std::unique_lock lock(registryMutex_);
        stopProgress_.wait_until(lock, deadline, [this] { return acceptorClosed_; });
        lock.unlock();
        shutdownEach();
        lock.lock();
        if (!stopProgress_.wait_until(lock, deadline, [this] { return held() == 0; })) {
            abortEach();
        }
    } catch (...) {
        // Out of memory for the posts, most likely: the loops' end closes what is left.
    }
    for (const auto& loop : loops_) {
        loop->stop();
    }
    drops_.flush();
}
