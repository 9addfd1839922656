#pragma once

#include "libhttp/DropLog.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::libhttp {

// An io_context and the threads that run it, whose handlers run the host's callbacks inline: a
// request costs no hand-over between threads. One thread runs the I/O, so that no event wakes
// another; the kit has one of these per core. When every running thread has been inside a callback
// for a tick or two (a slow element read, say), another thread is let in, started when none is
// parked, to carry the other connections' I/O; once the callbacks return, the threads beyond one
// park again, and end when they have not been let in again for a few seconds. The threads beyond
// the first of each loop come from a budget that all of a kit's loops share, so that their number
// is bounded in all. A thread that cannot be started, or a handler that throws, is logged as a
// drop and the loop goes on.
//
//   IoThreads::Budget spare(50);          // threads beyond the first, for all loops
//   IoThreads loop(spare, drops);
//   if (!loop.start()) ...                // its first thread could not be started
//   ... a handler on loop.context(): IoThreads::enterCallback(); callback();
//       IoThreads::leaveCallback();
//   loop.stop();
class IoThreads {
public:
    // Threads that loops may start beyond their first, shared by the loops that draw on it.
    using Budget = std::atomic<int>;

    // `escaped` runs after an exception has escaped a handler, which may have taken an operation
    // of the owner's with it; it must not throw.
    IoThreads(Budget& spare, DropLog& drops, std::function<void()> escaped);
    ~IoThreads();
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    boost::asio::io_context& context() { return io_; }
    // False, after logging why, when its threads could not be started.
    bool start();
    bool started() const { return started_; }
    // Stops the io_context and waits for its threads; what is still queued is not run.
    void stop();

    // Around a callback, on a thread of an IoThreads.
    static void enterCallback();
    static void leaveCallback();

private:
    void work();
    void escape(std::exception_ptr error) noexcept;
    // Parks this thread while more than one thread is outside callbacks; false once stopping.
    bool parkIfSurplus();
    bool park(std::unique_lock<std::mutex>& lock);
    void watch();
    // Lets a parked thread in, or starts a new one; under mutex_.
    void letOneIn();
    // Joins the threads that have ended after lingering parked; under mutex_.
    void joinEnded();

    Budget& spare_;
    DropLog& drops_;
    const std::function<void()> escaped_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::atomic<int> running_ = 0;     // threads not parked
    std::atomic<int> inCallbacks_ = 0; // of them, those inside a callback
    std::atomic<unsigned> callbacksEnded_ = 0;
    std::atomic<bool> watcherAsleep_ = false;
    std::mutex mutex_;
    std::condition_variable parked_;
    std::condition_variable watcherWake_;
    int parkedCount_ = 0;
    int letIn_ = 0; // parked threads told to run, not yet running
    bool stopping_ = false;
    std::atomic<bool> started_ = false;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> ended_; // not yet joined
    std::thread watcher_;
};

} // namespace korvane::libhttp
