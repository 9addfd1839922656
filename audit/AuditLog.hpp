#pragma once

#include "audit/AuditForwarder.hpp"
#include "audit/AuditLogSettings.hpp"
#include "audit/AuditRecord.hpp"
#include "audit/JsonLinesFile.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

namespace korvane::plugins::webService {

// The audit trail of one Server: JSON Lines appended to a file, one whole line per record in one
// write, flushed to the system (and with "sync" a write's record to the disk as well). Every
// record holds "seq" (one more than the record before, also across rotations and restarts),
// "time" (UTC, milliseconds), "event", "port", its own members and "prev", the SHA-256 of the line
// before it, so that a line removed or changed breaks the chain. The file rotates when it reaches
// maxBytes: "FILE" becomes "FILE.1", "FILE.1" "FILE.2" and so on, keeping `keep` of them; the file
// is closed before it is renamed, which Windows requires. A rotated file is never removed
// silently: a "removed" record names it and the records it held, and a forwarder can hold its
// removal back (holdRemovals). Refusals are summed per client and reason over a window, so that a
// flood of them writes a bounded number of records.
//
// While the Server runs, a "checkpoint" record follows the last record after the settings'
// interval, so that a trail whose end was removed shows it (korvane-audit verify --since). With
// a "forward" collector every record is also sent there (AuditForwarder), rotated files are
// removed only once their records have been sent or dropped, and records dropped from its queue
// are named by a "forward-dropped" record with the next checkpoint (one per interval however
// many) and at close.
//
// Thread-safe; only what is recorded takes its lock (reads are not recorded).
//
//     AuditLog log(settings, 8443, [](const std::string& line) { ... }); // the Server's log
//     log.open();                           // continues the chain, writes "start"
//     if (!log.append(AuditRecord("write").text("path", path), AuditLog::kDurable)) refuse();
//     log.countRefusal({.event = "authentication-failures", .client = "192.0.2.7", .subject = {},
//                       .reason = "authorization token expired"});
//     log.close();                          // the pending sums, then "stop"
class AuditLog {
public:
    using LogLine = std::function<void(const std::string& line)>;
    // Whether a rotated file whose last record is `lastSeq` may be removed yet.
    using RemovalGate = std::function<bool(std::uint64_t lastSeq)>;

    // How long refusals of one client and reason are summed into one record.
    static constexpr std::chrono::seconds kFailureWindow{10};
    // How many clients and reasons are summed at once; beyond, the client is "*".
    static constexpr std::size_t kMaxFailureKeys = 64;

    // A record that must be on the disk before the Server goes on, when the settings ask for it.
    enum Durability { kHandedToSystem, kDurable };

    // What a refusal is summed by: the sum's event ("authentication-failures"), the client's
    // address, the token's subject (empty without one) and the reason.
    struct Refusal {
        std::string_view event;
        std::string_view client;
        std::string_view subject;
        std::string_view reason;
    };

    AuditLog(AuditLogSettings settings, std::uint16_t port, LogLine log);
    ~AuditLog();
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    // Takes up the chain where the file's last record left it, records a line that a stop cut
    // off ("cut") and writes "start"; starts the checkpoints and the forwarding. A file that
    // cannot be written is logged; writes are then refused until it can. Throws
    // std::runtime_error when the collector's trusted certificates cannot be read. Once: a log
    // that was closed is not opened again (its forwarder has ended; the Server makes a new log
    // for each prepare), std::logic_error.
    void open();
    // Writes the pending sums of refusals and "stop", and closes the file; the forwarder is
    // given a few seconds to send what waits.
    void close();

    // Appends the record: its "seq", or nothing when it could not be written (logged once until
    // the trail is written again).
    std::optional<std::uint64_t> append(const AuditRecord& record,
                                        Durability durability = kHandedToSystem);
    // Appends the record of what became of the write recorded as `of`; one that cannot be
    // written is logged and counted, since its write has happened.
    void appendResult(const AuditRecord& record, std::uint64_t of);

    // Counts a refusal into its sum; `detail` adds the members of the sum's record besides
    // "client", "sub", "reason" and "count", from the first refusal of the sum. The sums are
    // written once their window has passed, with the next record, and at close.
    void countRefusal(const Refusal& refusal,
                      const std::function<void(AuditRecord&)>& detail = nullptr);

    // From now on a rotated file is removed only once the gate allows it (a forwarder: once its
    // records were sent); until then the oldest files are kept beyond `keep`. Call before open.
    void holdRemovals(RemovalGate gate) { removalGate_ = std::move(gate); }

    const AuditLogSettings& settings() const { return settings_; }
    // Rotated files removed (each recorded as "removed"), and write results that could not be
    // recorded.
    std::uint64_t removedFiles() const { return removedFiles_.load(std::memory_order_relaxed); }
    std::uint64_t unrecordedResults() const {
        return unrecordedResults_.load(std::memory_order_relaxed);
    }
    // The forwarder, when records are forwarded (for its figures).
    const AuditForwarder* forwarder() const { return forwarder_.get(); }

    // How long close waits for the collector to take the records that wait.
    static constexpr std::chrono::seconds kForwardDrain{5};

private:
    using Clock = std::chrono::steady_clock;
    // A sum's event, client, subject and reason; looked up by a SumKeyView.
    struct SumKey {
        std::string_view event;
        std::string client;
        std::string subject;
        std::string reason;
    };
    struct SumKeyView {
        std::string_view event;
        std::string_view client;
        std::string_view subject;
        std::string_view reason;
    };
    struct SumOrder {
        using is_transparent = void;
        template <typename A, typename B> bool operator()(const A& a, const B& b) const {
            return viewOf(a) < viewOf(b);
        }
        template <typename Key> static auto viewOf(const Key& key) {
            return std::tuple<std::string_view, std::string_view, std::string_view,
                              std::string_view>(key.event, key.client, key.subject, key.reason);
        }
    };
    struct Sum {
        AuditRecord record;
        std::uint64_t count = 0;
    };
    // A rotated file about to be removed, as its "removed" record names it.
    struct Removal {
        std::filesystem::path file;
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        std::string lastSha256;
    };

    std::optional<std::uint64_t> appendLocked(const AuditRecord& record,
                                              Durability durability = kHandedToSystem);
    bool writeLine(std::string_view line, Durability durability);
    void rotate();
    void resumeChain();
    void flushFailures(bool force);
    void reportFailure(const std::string& reason);
    void recordDropped();
    void writeCheckpoints();

    const AuditLogSettings settings_;
    const std::uint16_t port_;
    const LogLine log_;
    RemovalGate removalGate_;

    std::mutex mutex_;
    JsonLinesFile file_;
    std::uint64_t nextSeq_ = 1;
    std::string prev_;
    bool failing_ = false;
    bool rotationFailing_ = false;
    // The line a stop cut off, found by open: its length and SHA-256.
    std::optional<std::pair<std::uint64_t, std::string>> cut_;
    std::map<SumKey, Sum, SumOrder> failures_;
    Clock::time_point failureWindowEnd_;
    std::atomic<std::uint64_t> removedFiles_{0};
    std::atomic<std::uint64_t> unrecordedResults_{0};

    std::unique_ptr<AuditForwarder> forwarder_;
    std::thread checkpoints_;
    bool closing_ = false;
    bool opened_ = false;
    std::condition_variable closingChanged_;
};

// The time as RFC 3339 UTC text with milliseconds ("2026-12-15T02:07:09.123Z").
std::string rfc3339Milliseconds(std::chrono::system_clock::time_point time);
// The time of such a text, with or without its milliseconds; nothing when it is not one.
std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text);

} // namespace korvane::plugins::webService
