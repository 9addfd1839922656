#include "libhttp/IoThreads.hpp"

#include <algorithm>
#include <chrono>
#include <new>

namespace korvane::libhttp {

namespace {

// How often the watcher looks whether every running thread is held in a callback; another thread
// is let in when that has lasted two looks with no callback returning between them.
constexpr std::chrono::milliseconds kTick{2};
// Looks with no callback running before the watcher sleeps until the next callback starts.
constexpr int kQuietTicks = 500;
// How long a parked thread waits to be let in again before it ends.
constexpr std::chrono::seconds kParkedLinger{5};

// The IoThreads whose thread this is.
thread_local IoThreads* currentLoop = nullptr;

} // namespace

IoThreads::IoThreads(Budget& spare, DropLog& drops, std::function<void()> escaped)
    : spare_(spare), drops_(drops), escaped_(std::move(escaped)), io_(),
      guard_(io_.get_executor()) {}

IoThreads::~IoThreads() {
    stop();
}

bool IoThreads::start() {
    try {
        std::lock_guard lock(mutex_);
        threads_.reserve(1);
        ended_.reserve(1);
        running_ = 1;
        threads_.emplace_back([this] { work(); });
        watcher_ = std::thread([this] { watch(); });
        started_ = true;
        return true;
    } catch (const std::exception& error) {
        drops_.record(Drop::threadFailed, error.what());
    }
    stop();
    return false;
}

void IoThreads::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
    }
    guard_.reset();
    io_.stop();
    parked_.notify_all();
    watcherWake_.notify_all();
    // The watcher first: it is the only one that adds threads.
    if (watcher_.joinable()) {
        watcher_.join();
    }
    for (std::thread& thread : threads_) {
        thread.join();
    }
    // Every thread but the first came from the budget.
    if (!threads_.empty()) {
        spare_.fetch_add(static_cast<int>(threads_.size()) - 1);
    }
    threads_.clear();
}

void IoThreads::enterCallback() {
    IoThreads* loop = currentLoop;
    // Not on a loop's thread: the kit's tests run its handlers on their own.
    if (loop == nullptr) {
        return;
    }
    loop->inCallbacks_.fetch_add(1);
    // Paired with the watcher's store and load of the same two in the other order: either it sees
    // this callback or this sees it asleep.
    if (loop->watcherAsleep_.load()) {
        std::lock_guard lock(loop->mutex_);
        loop->watcherAsleep_.store(false);
        loop->watcherWake_.notify_one();
    }
}

void IoThreads::leaveCallback() {
    IoThreads* loop = currentLoop;
    if (loop == nullptr) {
        return;
    }
    loop->callbacksEnded_.fetch_add(1, std::memory_order_relaxed);
    loop->inCallbacks_.fetch_sub(1, std::memory_order_relaxed);
}

void IoThreads::work() {
    currentLoop = this;
    while (!io_.stopped()) {
        // Handlers close their connection on a failure; what still escapes one is logged and
        // the loop goes on.
        try {
            io_.run_one();
        } catch (...) {
            escape(std::current_exception());
        }
        if (!parkIfSurplus()) {
            return;
        }
    }
}

void IoThreads::escape(std::exception_ptr error) noexcept {
    drops_.record(error);
    try {
        escaped_();
    } catch (...) {
        // Out of memory even for that: the next exception that escapes tries again.
    }
}

bool IoThreads::parkIfSurplus() {
    const auto surplus = [this] {
        return running_.load(std::memory_order_relaxed) -
                   inCallbacks_.load(std::memory_order_relaxed) >
               1;
    };
    if (!surplus()) {
        return true;
    }
    std::unique_lock lock(mutex_);
    if (!surplus()) {
        return true;
    }
    running_.fetch_sub(1, std::memory_order_relaxed);
    ++parkedCount_;
    return park(lock);
}

bool IoThreads::park(std::unique_lock<std::mutex>& lock) {
    const bool letIn =
        parked_.wait_for(lock, kParkedLinger, [this] { return letIn_ > 0 || stopping_; });
    --parkedCount_;
    if (stopping_) {
        return false;
    }
    if (!letIn) {
        // Not needed for a while: the thread ends, and the watcher, woken if asleep, joins it.
        ended_.push_back(std::this_thread::get_id());
        watcherAsleep_.store(false);
        watcherWake_.notify_one();
        return false;
    }
    --letIn_;
    running_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void IoThreads::letOneIn() {
    if (parkedCount_ > 0) {
        ++letIn_;
        parked_.notify_one();
        return;
    }
    if (spare_.fetch_sub(1) <= 0) {
        spare_.fetch_add(1);
        return;
    }
    try {
        // Room for its end too, so that a thread that ends needs no memory to say so.
        threads_.reserve(threads_.size() + 1);
        ended_.reserve(threads_.size() + 1);
        running_.fetch_add(1, std::memory_order_relaxed);
        threads_.emplace_back([this] { work(); });
    } catch (const std::exception& error) {
        // The loop goes on with the threads it has; the watcher tries again on its next look.
        running_.fetch_sub(1, std::memory_order_relaxed);
        spare_.fetch_add(1);
        drops_.record(Drop::threadFailed, error.what());
    }
}

void IoThreads::joinEnded() {
    for (const std::thread::id id : ended_) {
        const auto thread = std::find_if(threads_.begin(), threads_.end(),
                                         [id](const std::thread& t) { return t.get_id() == id; });
        thread->join();
        threads_.erase(thread);
        spare_.fetch_add(1);
    }
    ended_.clear();
}

void IoThreads::watch() {
    std::unique_lock lock(mutex_);
    bool heldBefore = false;
    unsigned endedBefore = callbacksEnded_.load(std::memory_order_relaxed);
    int quietTicks = 0;
    while (!stopping_) {
        watcherWake_.wait_for(lock, kTick);
        if (stopping_) {
            break;
        }
        const int inCallbacks = inCallbacks_.load(std::memory_order_relaxed);
        const unsigned ended = callbacksEnded_.load(std::memory_order_relaxed);
        const bool held = running_.load(std::memory_order_relaxed) - inCallbacks <= 0;
        if (held && heldBefore && ended == endedBefore && letIn_ == 0) {
            letOneIn();
        }
        heldBefore = held;
        endedBefore = ended;
        joinEnded();
        quietTicks = inCallbacks == 0 ? quietTicks + 1 : 0;
        if (quietTicks >= kQuietTicks) {
            watcherAsleep_.store(true);
            if (inCallbacks_.load() == 0) {
                watcherWake_.wait(lock, [this] { return stopping_ || !watcherAsleep_.load(); });
            }
            watcherAsleep_.store(false);
            quietTicks = 0;
            heldBefore = false;
            endedBefore = callbacksEnded_.load(std::memory_order_relaxed);
        }
    }
}

} // namespace korvane::libhttp
