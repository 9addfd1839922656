#include <korvane/utils/network/sockets.hpp>

#include <atomic>

namespace korvane::utils::network {

namespace {
std::atomic<std::uint64_t> calls{0};
}

void initWindowsSockets() noexcept {
    calls.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t initWindowsSocketsCount() noexcept {
    return calls.load(std::memory_order_relaxed);
}

} // namespace korvane::utils::network
