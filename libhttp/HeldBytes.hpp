#pragma once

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
            if (bytes > limit_ - now) {
                return false;
            }
        } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
        return true;
    }
    void give(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
};

} // namespace korvane::libhttp
