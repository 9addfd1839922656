#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>

namespace korvane::libhttp {

// Kinds of connections that end without a request being answered by the callback.
enum class Drop {
    handshakeFailed,
    handshakeTimedOut,
    closedBeforeHead,
    headTimedOut,
    headRefused,
    bodyTimedOut,
    answerTimedOut,
    evicted,
    evictedIdle,
    refusedAtCap,
    acceptFailed,
    // The handshake refused: no client certificate where one is required, or one that does
    // not verify.
    certificateMissing,
    certificateRefused,
    // The process ran short of something: the connection concerned is refused or closed.
    outOfMemory,
    threadFailed,
    handlerFailed,
};

// Logs dropped connections without letting a flood of them grow the log: the first drop of a kind
// in an interval is logged at once with its detail, the rest of that interval only as a count
// when the interval ends.
//
//   DropLog drops([&](const char* line) { log(line); });
//   drops.record(Drop::handshakeFailed, "unexpected eof while reading");
//   drops.flush();   // from a timer, every interval
class DropLog {
public:
    // Takes each line; a line is cut to kLineLimit bytes.
    using Sink = std::function<void(const char*)>;
    static constexpr std::size_t kLineLimit = 400;
    static constexpr std::chrono::seconds kInterval{10};
    static constexpr std::size_t kKinds = static_cast<std::size_t>(Drop::handlerFailed) + 1;

    explicit DropLog(Sink sink) : sink_(std::move(sink)) {}

    // Never throws, and allocates nothing but what the sink does: it is called where memory has
    // run out.
    void record(Drop kind, std::string_view detail) noexcept;
    // Records an exception that ended a connection's handling: out of memory, or another failure.
    void record(std::exception_ptr error) noexcept;
    // Logs one summary line per kind that had more drops than the one logged at once.
    void flush();
    // Every drop of the kind since the log was made.
    unsigned long long total(Drop kind) const {
        return totals_[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
    }

private:
    Sink sink_;
    std::mutex mutex_;
    std::array<unsigned long, kKinds> counts_{};
    std::array<std::atomic<unsigned long long>, kKinds> totals_{};
};

} // namespace korvane::libhttp
