// The kit's connection and request-duration figures for reports: HttpsServer::stats.
#include "libhttp/Kit.hpp"

namespace {

using korvane::libhttp::Drop;
using korvane::libhttp::DropCause;
using korvane::libhttp::Session;

// Several kinds share one reported cause; the last group leaves the switch by its break and counts
// as failed, as would a value that no case names.
DropCause causeOf(Drop kind) {
    switch (kind) {
    case Drop::evicted:
    case Drop::evictedIdle:
    case Drop::refusedAtCap:
        return DropCause::cap;
    case Drop::handshakeTimedOut:
    case Drop::headTimedOut:
    case Drop::bodyTimedOut:
        return DropCause::deadline;
    case Drop::answerTimedOut:
        return DropCause::slowClient;
    case Drop::headRefused:
        return DropCause::limit;
    case Drop::certificateMissing:
    case Drop::certificateRefused:
        return DropCause::certificate;
    case Drop::handshakeFailed:
    case Drop::closedBeforeHead:
    case Drop::acceptFailed:
    case Drop::outOfMemory:
    case Drop::threadFailed:
    case Drop::handlerFailed:
        break;
    }
    return DropCause::failed;
}

} // namespace

void httplib_context::stats(korvane::libhttp::Stats& stats) {
    // The counters below are only added to, so a caller's reused object must start from zero.
    stats = {};
    durations_.report(stats);
    for (std::size_t kind = 0; kind < korvane::libhttp::DropLog::kKinds; ++kind) {
        const auto drop = static_cast<Drop>(kind);
        // Kinds with the same cause add up: 2 evicted, 3 evictedIdle and 1 refusedAtCap make 6
        // under cap.
        stats.dropped[static_cast<std::size_t>(causeOf(drop))] += drops_.total(drop);
    }
    stats.held_bytes = heldBytes_.held();
    stats.unmarked_bytes = unprovenBytes_.held();
    using File = korvane::libhttp::TlsContexts::File;
    stats.certificate_reloads = tls_.reloaded(File::certificate);
    stats.certificate_reload_failures = tls_.failed(File::certificate);
    stats.client_ca_reloads = tls_.reloaded(File::clientAuthorities);
    stats.client_ca_reload_failures = tls_.failed(File::clientAuthorities);
    // Held to the end, so that the accepted, closed and open counts belong together; the figures
    // above are read earlier and may be slightly older.
    std::lock_guard lock(registryMutex_);
    stats.accepted = accepted_;
    // Derived rather than counted: 10 accepted with 3 still held gives 7 closed.
    stats.closed = accepted_ - held();
    forEachHeld([&](const std::shared_ptr<Session>& session) {
        // Phases change on the sessions' strands without this mutex, but each one is read once
        // here, so a session counts under a single phase.
        switch (session->phase()) {
        case Session::Phase::handshaking:
            ++stats.open_handshaking;
            break;
        case Session::Phase::reading:
            ++stats.open_reading;
            break;
        case Session::Phase::waiting:
            ++stats.open_waiting;
            break;
        case Session::Phase::idle:
            ++stats.open_idle;
            break;
        }
    });
}
