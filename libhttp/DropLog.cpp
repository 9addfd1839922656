/*
 * Keeps two counts for dropped connections, a running total per kind and a count for the current
 * interval, and passes lines about them to the sink. The first record() of a kind in an interval
 * writes a line at once; later ones only count until flush() reports them and starts the next
 * interval. The mutex guards the interval counts alone and the sink runs outside it, so several
 * threads can be in the sink at a time.
 */
#include "libhttp/DropLog.hpp"

#include <algorithm>
#include <cstdio>
#include <new>

namespace korvane::libhttp {

namespace {

const char* describe(Drop kind) {
    switch (kind) {
    case Drop::handshakeFailed:
        return "TLS handshake failed";
    case Drop::handshakeTimedOut:
        return "TLS handshake not completed in time";
    case Drop::closedBeforeHead:
        return "connection closed before a complete request head";
    case Drop::headTimedOut:
        return "request head not received in time";
    case Drop::headRefused:
        return "request refused";
    case Drop::bodyTimedOut:
        return "request body not received in time";
    case Drop::answerTimedOut:
        return "answer not taken by the client in time";
    case Drop::evicted:
        return "connection without a granted request closed to make room";
    case Drop::evictedIdle:
        return "kept connection idle longest closed to make room";
    case Drop::refusedAtCap:
        return "connection refused: every connection held has had a request granted and is busy";
    case Drop::acceptFailed:
        return "cannot accept a connection";
    case Drop::certificateMissing:
        return "TLS handshake refused: the client showed no certificate, and one is required";
    case Drop::certificateRefused:
        return "TLS handshake refused: the client's certificate does not verify";
    case Drop::outOfMemory:
        return "out of memory: connection refused or closed";
    case Drop::threadFailed:
        return "cannot start a thread";
    case Drop::handlerFailed:
        return "unexpected error in the handling of a connection: connection closed";
    }
    return "connection dropped";
}

} // namespace

void DropLog::record(Drop kind, std::string_view detail) noexcept {
    totals_[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
    unsigned long count;
    {
        std::lock_guard lock(mutex_);
        count = ++counts_[static_cast<std::size_t>(kind)];
    }
    // The increment under the lock gives each drop its own number, so one thread alone sees 1 even
    // when many record the same kind together.
    if (count == 1) {
        char line[kLineLimit + 1];
        const char* description = describe(kind);
        if (detail.empty()) {
            std::snprintf(line, sizeof line, "%s", description);
        } else {
            // The detail need not end in a null byte, so its length goes in as the precision;
            // snprintf then cuts the whole line to the buffer.
            std::snprintf(line, sizeof line, "%s: %.*s", description,
                          static_cast<int>(std::min(detail.size(), kLineLimit)), detail.data());
        }
        try {
            sink_(line);
        } catch (...) {
            // No memory for the line: the drop is still counted, and the count is logged later.
        }
    }
}

void DropLog::record(std::exception_ptr error) noexcept {
    try {
        // Rethrowing is how the type behind the pointer is found, so error must not be null.
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        record(Drop::outOfMemory, "");
    } catch (const std::exception& e) {
        record(Drop::handlerFailed, e.what());
    } catch (...) {
        record(Drop::handlerFailed, "");
    }
}

void DropLog::flush() {
    std::array<unsigned long, kKinds> counts;
    {
        // Copied and zeroed under one lock, so that no drop falls between two intervals.
        std::lock_guard lock(mutex_);
        counts = counts_;
        counts_ = {};
    }
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
        // The first drop already has its line: 5 in the interval give "4 more times", and 1 gives
        // no summary.
        if (counts[kind] > 1) {
            char line[kLineLimit + 1];
            std::snprintf(line, sizeof line, "%s: %lu more times in the last %lld s",
                          describe(static_cast<Drop>(kind)), counts[kind] - 1,
                          static_cast<long long>(kInterval.count()));
            sink_(line);
        }
    }
}

} // namespace korvane::libhttp
