/*
 * Asks the system what this process may use, keeping the configured or the standard library's
 * figure where the system gives none, and trims glibc's heap.
 */
#include "libhttp/ProcessLimits.hpp"

#include <algorithm>
#include <thread>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef __linux__
#include <sched.h>
#endif
#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace korvane::libhttp {

void releaseFreeMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

std::size_t connectionCap(std::size_t configured) {
#ifndef _WIN32
    // Descriptors left to the rest of the process when the cap follows its limit.
    constexpr std::size_t kDescriptorReserve = 64;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const auto open = static_cast<std::size_t>(limit.rlim_cur);
        // A limit of 1024 allows 960 connections; at 128 or less half is taken, so 100 allows 50.
        return std::min(configured,
                        open > 2 * kDescriptorReserve ? open - kDescriptorReserve : open / 2);
    }
#endif
    return configured;
}

int usableCores() {
    int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    // A process pinned to 2 of 16 cores counts 2; if the call fails, the count above stands.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        cores = std::max(1, CPU_COUNT(&set));
    }
#endif
    return cores;
}

} // namespace korvane::libhttp
