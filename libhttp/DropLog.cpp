#include "libhttp/DropLog.hpp"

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

void DropLog::record(Drop kind, const std::string& detail) noexcept {
    totals_[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
    unsigned long count;
    {
        std::lock_guard lock(mutex_);
        count = ++counts_[static_cast<std::size_t>(kind)];
    }
    if (count == 1) {
        try {
            sink_(std::string(describe(kind)) + (detail.empty() ? "" : ": " + detail));
        } catch (...) {
            // No memory for the line: the drop is still counted, and the count is logged later.
        }
    }
}

void DropLog::record(std::exception_ptr error) noexcept {
    try {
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
        std::lock_guard lock(mutex_);
        counts = counts_;
        counts_ = {};
    }
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
        if (counts[kind] > 1) {
            sink_(std::string(describe(static_cast<Drop>(kind))) + ": " +
                  std::to_string(counts[kind] - 1) + " more times in the last " +
                  std::to_string(kInterval.count()) + " s");
        }
    }
}

} // namespace korvane::libhttp
