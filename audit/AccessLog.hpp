// The access log of one Server: one JSON Lines record per answered request, to a file that
// rotates like the audit trail's, or to standard output. Every text is JSON-escaped, with bytes
// that are not UTF-8 replaced, so no request can end a line or forge one. Unlike the audit trail
// it is not chained and never holds a request back: a request only puts its line in a bounded
// queue, without a lock, and a thread of the log's own writes the queue out, what waits in one
// write. A line that finds the queue full (its reader, a file or standard output, stalls) is
// dropped and counted; a line that cannot be written is lost, and the failure is logged once
// until lines are written again.
//
//     AccessLog log(settings, [](const std::string& line) { ... }); // file empty: standard output
//     log.write({.client = "192.0.2.7:50312", .method = "GET", .path = "/plant/t", .status = 200,
//                .bytes = 187, .duration = elapsed, .subject = "operator-7"});
//     log.dropped();   // for the metrics page
//     log.close();     // writes what is queued; leaves a writer that its output holds up
#pragma once

#include "audit/AuditLogSettings.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace korvane::plugins::webService {

// One answered request, as the log records it; empty texts are left out.
struct AccessEntry {
    std::string_view client = {};
    std::string_view method = {};
    std::string_view path = {};
    std::string_view query = {};
    int status = 0;
    std::size_t bytes = 0;
    std::chrono::nanoseconds duration{0};
    // The token's "sub" when it passed.
    std::string_view subject = {};
    // Why its credentials were refused, from a fixed list ("expired").
    std::string_view refusal = {};
    // What the check that refused them said, where the reason alone does not tell it ("invalid
    // signature").
    std::string_view detail = {};
    // The connection's client certificate; empty without one.
    std::string_view certificateSubject = {};
    std::string_view certificateThumbprint = {};
    // A live value stream's events, written when it ends.
    std::optional<std::uint64_t> events = {};
};

class AccessLog {
public:
    using LogLine = std::function<void(const std::string& line)>;
    // Writes lines to standard output, or where a test wants them.
    using Output = std::function<void(const std::string& lines)>;

    // Lines waiting to be written, at most; and their bytes.
    static constexpr std::size_t kQueuedLines = 4096;
    static constexpr std::size_t kQueuedBytes = 4 * 1024 * 1024;
    // How long close waits for the writer to write what is queued.
    static constexpr std::chrono::seconds kCloseWait{1};

    AccessLog(AuditLogSettings settings, LogLine log, Output output = {});
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // Never throws and never waits: a request is answered whatever becomes of its line.
    void write(const AccessEntry& entry) noexcept;
    // Lines dropped because the queue was full.
    std::uint64_t dropped() const noexcept;
    // Waits until every line queued before the call has been written (or failed to be).
    void flush();
    // Ends the writer once it has written the queue, waiting up to kCloseWait for it; a writer
    // still held up by its output then is left to end by itself. No line is taken after.
    void close();

    // The record of the entry at the time, with its line end.
    static std::string line(const AccessEntry& entry, std::chrono::system_clock::time_point time);

private:
    // What the writer's thread uses, shared with it so that it may outlive the log.
    struct State;
    std::shared_ptr<State> state_;
    std::thread writer_;
};

} // namespace korvane::plugins::webService
