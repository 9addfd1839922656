// What a Server counts of its live values: the sampler's passes, host reads and time, and the
// streams it serves (open now, events sent, ended by cause). Written by the sampler's thread and
// by the streams, read when the metrics page is made; relaxed atomics, like RequestMetrics.
//
//     LiveMetrics& metrics = *configuration.liveMetrics;
//     metrics.ended(LiveMetrics::End::tokenExpired);       // a stream's end
//     metrics.streamsOpen();                                // when scraped
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane::plugins::webService {

class LiveMetrics {
public:
    // Why a stream ended: the token's expiry, the longest a stream may last, the Server's
    // clean-up, a client that took no bytes for too long, a client that went away, or a read of
    // its endpoints that failed before its first event.
    enum class End {
        tokenExpired,
        maximumDuration,
        serverStopping,
        slowClient,
        clientGone,
        readError
    };
    static constexpr std::size_t kEnds = static_cast<std::size_t>(End::readError) + 1;

    // The metrics label of a cause ("token_expired").
    static std::string_view label(End cause);

    void sampled(std::size_t reads, std::chrono::nanoseconds time) {
        samples_.fetch_add(1, std::memory_order_relaxed);
        reads_.fetch_add(reads, std::memory_order_relaxed);
        samplingNanoseconds_.fetch_add(static_cast<std::uint64_t>(time.count()),
                                       std::memory_order_relaxed);
    }
    void readFailed() { readFailures_.fetch_add(1, std::memory_order_relaxed); }
    void opened() { open_.fetch_add(1, std::memory_order_relaxed); }
    void ended(End cause) {
        open_.fetch_sub(1, std::memory_order_relaxed);
        ends_[static_cast<std::size_t>(cause)].fetch_add(1, std::memory_order_relaxed);
    }
    void eventSent() { events_.fetch_add(1, std::memory_order_relaxed); }

    std::uint64_t samples() const { return samples_.load(std::memory_order_relaxed); }
    std::uint64_t reads() const { return reads_.load(std::memory_order_relaxed); }
    std::uint64_t readFailures() const { return readFailures_.load(std::memory_order_relaxed); }
    double samplingSeconds() const {
        return static_cast<double>(samplingNanoseconds_.load(std::memory_order_relaxed)) / 1e9;
    }
    std::uint64_t streamsOpen() const { return open_.load(std::memory_order_relaxed); }
    std::uint64_t events() const { return events_.load(std::memory_order_relaxed); }
    std::uint64_t ends(End cause) const {
        return ends_[static_cast<std::size_t>(cause)].load(std::memory_order_relaxed);
    }

private:
    using Counter = std::atomic<std::uint64_t>;

    Counter samples_{0};
    Counter reads_{0};
    Counter readFailures_{0};
    Counter samplingNanoseconds_{0};
    Counter open_{0};
    Counter events_{0};
    std::array<Counter, kEnds> ends_{};
};

inline std::string_view LiveMetrics::label(End cause) {
    static constexpr std::array<std::string_view, kEnds> kLabels{
        "token_expired", "maximum_duration", "server_stopping",
        "slow_client",   "client_gone",      "read_error"};
    return kLabels[static_cast<std::size_t>(cause)];
}

} // namespace korvane::plugins::webService
