#pragma once

#include "libhttp/HttpsKit.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace korvane::libhttp {

// How long the kit's requests took, from the head received to the answer written, as a histogram
// of fixed buckets. Adding one is a few relaxed atomic additions, with no lock and no allocation,
// so every connection's thread counts into the same one; the figures are only read for a report.
//
//   durations.add(Clock::now() - headReceived);
//   durations.report(stats);   // HttpsServer::stats
//
// On a cache line of its own, so that the additions do not slow the kit's other shared counters.
class alignas(64) RequestDurations {
public:
    // The buckets' upper bounds: from half a millisecond, for an answer made from memory, to a
    // few seconds, for a slow client or a request that waited for a callback slot.
    static constexpr std::array<std::chrono::nanoseconds, kDurationBounds> kBounds{
        std::chrono::microseconds(500),  std::chrono::milliseconds(1),
        std::chrono::microseconds(2500), std::chrono::milliseconds(5),
        std::chrono::milliseconds(10),   std::chrono::milliseconds(25),
        std::chrono::milliseconds(50),   std::chrono::milliseconds(100),
        std::chrono::milliseconds(250),  std::chrono::milliseconds(500),
        std::chrono::seconds(1),         std::chrono::milliseconds(2500),
        std::chrono::seconds(5)};

    void add(std::chrono::nanoseconds duration) noexcept {
        const std::chrono::nanoseconds taken = std::max(duration, std::chrono::nanoseconds(0));
        std::size_t bucket = 0;
        while (bucket < kBounds.size() && taken > kBounds[bucket]) {
            ++bucket;
        }
        buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
        nanoseconds_.fetch_add(static_cast<std::uint64_t>(taken.count()),
                               std::memory_order_relaxed);
    }

    // Fills in the duration figures of `stats`: cumulative buckets, as Stats has them.
    void report(Stats& stats) const noexcept {
        unsigned long long cumulative = 0;
        for (std::size_t bucket = 0; bucket < kBounds.size(); ++bucket) {
            stats.duration_bounds[bucket] = std::chrono::duration<double>(kBounds[bucket]).count();
            cumulative += buckets_[bucket].load(std::memory_order_relaxed);
            stats.duration_buckets[bucket] = cumulative;
        }
        stats.duration_count =
            cumulative + buckets_[kBounds.size()].load(std::memory_order_relaxed);
        stats.duration_sum =
            static_cast<double>(nanoseconds_.load(std::memory_order_relaxed)) / 1e9;
    }

private:
    // Each request in the one bucket it falls in, the last for those beyond every bound.
    std::array<std::atomic<std::uint64_t>, kDurationBounds + 1> buckets_{};
    std::atomic<std::uint64_t> nanoseconds_{0};
};

} // namespace korvane::libhttp
