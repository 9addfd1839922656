#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace korvane::libhttp {

// The bytes that request bodies and answers hold across all connections of a kit, kept under a
// bound, so that many clients with large bodies or answers that they read slowly cannot make the
// host run out of memory.
//
//   HeldBytes held(256 << 20);
//   if (!held.take(n)) refuse();   // nothing is taken when the bound would be passed
//   ...
//   held.give(n);
class HeldBytes {
public:
    explicit HeldBytes(std::size_t limit) : limit_(limit) {}

    bool take(std::size_t bytes) {
        std::size_t now = held_.load(std::memory_order_relaxed);
        do {
            if (now > limit_ || bytes > limit_ - now) {
                return false;
            }
        } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
        return true;
    }
    void give(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
    // Counts bytes already held elsewhere that move here, even past the bound: nothing new is
    // held, so nothing is refused, and the next take() sees them.
    void add(std::size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
    // Whether `bytes` more would be taken now.
    bool fits(std::size_t bytes) const { return bytes <= limit_ - std::min(limit_, held()); }
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }

    // Takes `bytes` from each of `bounds`, or from none of them.
    template <std::size_t N> static bool takeAll(HeldBytes* const (&bounds)[N], std::size_t bytes) {
        for (std::size_t i = 0; i < N; ++i) {
            if (!bounds[i]->take(bytes)) {
                while (i-- > 0) {
                    bounds[i]->give(bytes);
                }
                return false;
            }
        }
        return true;
    }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
};

} // namespace korvane::libhttp
