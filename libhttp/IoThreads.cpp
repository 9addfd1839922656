#include "libhttp/IoThreads.hpp"

#include <algorithm>
#include <chrono>
#ifdef __linux__
#include <sched.h>
#endif

namespace korvane::libhttp {

namespace {

// How often the watcher looks whether every running thread is held in a callback; a thread is
// released when that has lasted two looks with no callback returning between them.
constexpr std::chrono::milliseconds kTick{2};
// Looks with no callback running before the watcher sleeps until the next callback starts.
constexpr int kQuietTicks = 500;

// The cores this process may run on.
int usableCores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
#endif
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

} // namespace

IoThreads::IoThreads(boost::asio::io_context& io, int callbackSlots)
    : io_(io), cores_(usableCores()), callbackSlots_(callbackSlots) {}

IoThreads::~IoThreads() {
    if (started()) {
        io_.stop();
        join();
    }
}

void IoThreads::start() {
    // Every callback slot in use still leaves as many threads as cores for the I/O.
    const int total = callbackSlots_ + cores_;
    running_ = cores_;
    for (int i = 0; i < total; ++i) {
        threads_.emplace_back([this, parked = i >= cores_] { work(parked); });
    }
    watcher_ = std::thread([this] { watch(); });
}

void IoThreads::join() {
    {
        std::lock_guard lock(mutex_);
        joining_ = true;
    }
    parked_.notify_all();
    watcherWake_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
    if (watcher_.joinable()) {
        watcher_.join();
    }
    threads_.clear();
}

void IoThreads::enterCallback() {
    inCallbacks_.fetch_add(1);
    // Paired with the watcher's store and load of the same two in the other order: either it sees
    // this callback or this sees it asleep.
    if (watcherAsleep_.load()) {
        std::lock_guard lock(mutex_);
        watcherAsleep_.store(false);
        watcherWake_.notify_one();
    }
}

void IoThreads::leaveCallback() {
    callbacksEnded_.fetch_add(1, std::memory_order_relaxed);
    inCallbacks_.fetch_sub(1, std::memory_order_relaxed);
}

void IoThreads::work(bool parked) {
    if (parked) {
        std::unique_lock lock(mutex_);
        ++parkedCount_;
        if (!park(lock)) {
            return;
        }
    }
    while (!io_.stopped()) {
        io_.run_one();
        if (!parkIfSurplus()) {
            return;
        }
    }
}

bool IoThreads::parkIfSurplus() {
    const auto surplus = [this] {
        return running_.load(std::memory_order_relaxed) -
                   inCallbacks_.load(std::memory_order_relaxed) >
               cores_;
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
    parked_.wait(lock, [this] { return released_ > 0 || joining_; });
    --parkedCount_;
    if (joining_) {
        return false;
    }
    --released_;
    running_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void IoThreads::watch() {
    std::unique_lock lock(mutex_);
    bool starvedBefore = false;
    unsigned endedBefore = callbacksEnded_.load(std::memory_order_relaxed);
    int quietTicks = 0;
    while (!joining_) {
        watcherWake_.wait_for(lock, kTick);
        if (joining_) {
            break;
        }
        const int inCallbacks = inCallbacks_.load(std::memory_order_relaxed);
        const unsigned ended = callbacksEnded_.load(std::memory_order_relaxed);
        const bool starved = running_.load(std::memory_order_relaxed) - inCallbacks <= 0;
        if (starved && starvedBefore && ended == endedBefore && released_ == 0 &&
            parkedCount_ > 0) {
            ++released_;
            parked_.notify_one();
        }
        starvedBefore = starved;
        endedBefore = ended;
        quietTicks = inCallbacks == 0 ? quietTicks + 1 : 0;
        if (quietTicks >= kQuietTicks) {
            watcherAsleep_.store(true);
            if (inCallbacks_.load() == 0) {
                watcherWake_.wait(lock, [this] { return joining_ || !watcherAsleep_.load(); });
            }
            watcherAsleep_.store(false);
            quietTicks = 0;
            starvedBefore = false;
            endedBefore = callbacksEnded_.load(std::memory_order_relaxed);
        }
    }
}

} // namespace korvane::libhttp
