// How one source of keys (a key file, a key set file, a fetched key set) is doing, for the
// Server's metrics: the keys in use, when they last loaded, its failures by kind, when it is
// fetched next, and how often the verified-token cache spared a signature check. Written by the
// source's loader and by requests, read when the metrics are scraped; relaxed atomics only, so
// that neither side waits for the other.
//
//     KeySourceHealth health("/etc/korvane/keys.json");
//     health.loaded(table.verifiers.size());          // by the loader, after each good load
//     health.failed(KeySourceHealth::Failure::read);  // by the loader, after each failed one
//     health.counted(true);                           // per request: a cache hit
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::plugins::webService {

class KeySourceHealth {
public:
    using Clock = std::chrono::system_clock;

    // Why a load or fetch failed: a fixed list, so that the figures stay bounded.
    enum class Failure {
        read,       // the file could not be read
        keys,       // the content holds no usable key set
        dns,        // the provider's name could not be looked up
        tcp,        // no connection to the provider, or it broke off
        tls,        // no trusted TLS connection to the provider
        http,       // no complete HTTP answer
        httpStatus, // an answer other than 200
        json,       // an answer that is no JSON
        issuer,     // a discovery document naming another issuer
        discovery,  // a discovery document without a usable key set address
        proxy,      // the proxy refused or failed
        redirect,   // a redirect that cannot be followed
        size,       // an answer too large
        timeout,    // no answer in time
        other,
    };
    static constexpr std::size_t kFailures = static_cast<std::size_t>(Failure::other) + 1;

    // The metrics label of a kind ("http_status").
    static std::string_view label(Failure failure);
    // The kind of a fetch failure by the kind text it carries ("HTTP status"); other when unknown.
    static Failure failureOf(std::string_view kind);

    explicit KeySourceHealth(std::string source = {}) : source_(std::move(source)) {}
    KeySourceHealth(const KeySourceHealth&) = delete;
    KeySourceHealth& operator=(const KeySourceHealth&) = delete;

    // The file or address, as the metrics name the source; set before the first load.
    void name(std::string source) { source_ = std::move(source); }
    const std::string& source() const { return source_; }

    void loaded(std::size_t keys, Clock::time_point at = Clock::now()) {
        keys_.store(keys, std::memory_order_relaxed);
        lastLoad_.store(ticks(at), std::memory_order_relaxed);
    }
    void failed(Failure failure) {
        failures_[static_cast<std::size_t>(failure)].fetch_add(1, std::memory_order_relaxed);
    }
    void refreshDue(Clock::time_point at) {
        nextRefresh_.store(ticks(at), std::memory_order_relaxed);
    }
    // A signature check spared by the verified-token cache (hit) or made (miss).
    void counted(bool hit) const {
        (hit ? hits_ : misses_).fetch_add(1, std::memory_order_relaxed);
    }

    std::size_t keys() const { return keys_.load(std::memory_order_relaxed); }
    // Seconds since the Unix epoch; 0 for never.
    double lastLoad() const { return seconds(lastLoad_); }
    double nextRefresh() const { return seconds(nextRefresh_); }
    std::uint64_t failures(Failure failure) const {
        return failures_[static_cast<std::size_t>(failure)].load(std::memory_order_relaxed);
    }
    std::uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
    std::uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }

private:
    static std::int64_t ticks(Clock::time_point at) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    }
    static double seconds(const std::atomic<std::int64_t>& ticks) {
        return static_cast<double>(ticks.load(std::memory_order_relaxed)) / 1000.0;
    }

    std::string source_;
    std::atomic<std::size_t> keys_{0};
    std::atomic<std::int64_t> lastLoad_{0};    // milliseconds since the epoch
    std::atomic<std::int64_t> nextRefresh_{0}; // the same; 0 when the source is not fetched
    std::array<std::atomic<std::uint64_t>, kFailures> failures_{};
    mutable std::atomic<std::uint64_t> hits_{0};
    mutable std::atomic<std::uint64_t> misses_{0};
};

} // namespace korvane::plugins::webService
