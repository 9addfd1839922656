#include <korvane/utils/network/sockets.hpp>

#ifdef _WIN32
#include <winsock2.h>
#endif

#include <atomic>

namespace korvane::utils::network {

namespace {
std::atomic<std::uint64_t> calls{0};
}

// On Windows each call starts Winsock once more (WSAStartup counts its users); the process's
// sockets work until as many WSACleanup calls have been made, which the host never makes while
// plug-ins run. Elsewhere there is nothing to start.
void initWindowsSockets() noexcept {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    calls.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t initWindowsSocketsCount() noexcept {
    return calls.load(std::memory_order_relaxed);
}

} // namespace korvane::utils::network
