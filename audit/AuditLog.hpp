#pragma once

#include "audit/AuditLogSettings.hpp"
#include "audit/AuditRecord.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::plugins::webService {

// The audit trail of one Server: JSON Lines appended to a file, one whole line per record in one
// write, flushed to the system. Every record holds "seq" (one more than the record before, also
// across rotations and restarts), "time" (UTC, milliseconds), "event", "port", its own members and
// "prev", the SHA-256 of the line before it, so that a line removed or changed breaks the chain.
// The file rotates when it reaches maxBytes: "FILE" becomes "FILE.1", "FILE.1" "FILE.2" and so on,
// keeping `keep` of them; the file is closed before it is renamed, which Windows requires.
//
// Thread-safe; only what is recorded takes its lock (reads are not recorded).
//
//     AuditLog log(settings, 8443, [](const std::string& line) { ... }); // the Server's log
//     log.open();                           // continues the chain, writes "start"
//     if (!log.append(AuditRecord("write").text("path", path))) refuse();
//     log.countAuthenticationFailure("192.0.2.7", "authorization token expired");
//     log.close();                          // the pending sums, then "stop"
class AuditLog {
public:
    using LogLine = std::function<void(const std::string& line)>;

    // How long refused authentications of one client address and reason are summed into one
    // record.
    static constexpr std::chrono::seconds kFailureWindow{10};
    // How many client addresses and reasons are summed at once; beyond, the client is "*".
    static constexpr std::size_t kMaxFailureKeys = 64;

    AuditLog(AuditLogSettings settings, std::uint16_t port, LogLine log);
    ~AuditLog();
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    // Takes up the chain where the file's last record left it and writes "start". A file that
    // cannot be written is logged; writes are then refused until it can.
    void open();
    // Writes the pending sums of refused authentications and "stop", and closes the file.
    void close();

    // Appends the record: its "seq", or nothing when it could not be written (logged once until
    // the trail is written again).
    std::optional<std::uint64_t> append(const AuditRecord& record);

    // Counts a refused authentication (401); the sums are written once their window has passed,
    // with the next record, and at close.
    void countAuthenticationFailure(std::string_view address, std::string_view reason);

    const AuditLogSettings& settings() const { return settings_; }

private:
    using Clock = std::chrono::steady_clock;

    std::optional<std::uint64_t> appendLocked(const AuditRecord& record);
    bool writeLine(const std::string& line);
    bool ensureOpen();
    void closeFile();
    void rotate();
    void resumeChain();
    void flushFailures(bool force);
    void reportFailure(const std::string& reason);

    const AuditLogSettings settings_;
    const std::uint16_t port_;
    const LogLine log_;

    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint64_t nextSeq_ = 1;
    std::string prev_;
    bool failing_ = false;
    bool rotationFailing_ = false;
    std::map<std::pair<std::string, std::string>, std::uint64_t> failures_;
    Clock::time_point failureWindowEnd_;
};

// The SHA-256 of the text, in lower-case hex.
std::string sha256Hex(std::string_view text);

// The time as RFC 3339 UTC text with milliseconds ("2026-12-15T02:07:09.123Z").
std::string rfc3339Milliseconds(std::chrono::system_clock::time_point time);

} // namespace korvane::plugins::webService
