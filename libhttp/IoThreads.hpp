#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::libhttp {

// The threads that run the kit's io_context, whose handlers run the host's callbacks inline: a
// request costs no hand-over between threads. As many threads as the process has cores run the
// I/O; the rest wait parked, so that the io_context does not wake idle threads for every event.
// When every running thread has been inside a callback for a tick or two (a slow element read,
// say), a parked thread is released to carry the other connections' I/O; once the callbacks
// return, the threads beyond the cores' number park again.
//
//   IoThreads threads(io, 50);      // at most 50 callbacks run at once
//   threads.start();
//   ... in a handler: threads.enterCallback(); callback(); threads.leaveCallback();
//   io.stop(); threads.join();
class IoThreads {
public:
    IoThreads(boost::asio::io_context& io, int callbackSlots);
    ~IoThreads();
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    void start();
    // Once the io_context is stopped: wakes the parked threads and waits for all of them.
    void join();
    bool started() const { return !threads_.empty(); }

    void enterCallback();
    void leaveCallback();

private:
    void work(bool parked);
    // Parks this thread while the threads outside callbacks are more than the cores; false once
    // the io_context has stopped.
    bool parkIfSurplus();
    bool park(std::unique_lock<std::mutex>& lock);
    void watch();

    boost::asio::io_context& io_;
    const int cores_;
    const int callbackSlots_;
    std::atomic<int> running_ = 0;     // threads not parked
    std::atomic<int> inCallbacks_ = 0; // of them, those inside a callback
    std::atomic<unsigned> callbacksEnded_ = 0;
    std::atomic<bool> watcherAsleep_ = false;
    std::mutex mutex_;
    std::condition_variable parked_;
    std::condition_variable watcherWake_;
    int parkedCount_ = 0;
    int released_ = 0; // parked threads told to run, not yet running
    bool joining_ = false;
    std::vector<std::thread> threads_;
    std::thread watcher_;
};

} // namespace korvane::libhttp
