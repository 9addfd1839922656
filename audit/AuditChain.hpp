#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane::plugins::webService {

// A place in an audit trail: the file and line, and what was found there.
struct ChainBreak {
    std::filesystem::path file;
    std::uint64_t line = 0;
    std::string reason;
};

// A record noted elsewhere earlier (its "seq" and its line's SHA-256, as TrailCheck gives them):
// while the trail still holds it unchanged, no record up to it was changed.
struct TrailAnchor {
    std::uint64_t seq = 0;
    std::string sha256;
};

// Whether the trail holds the records of a time its Server ran: from `since` until `now` (or
// until the trail's "stop"). While the Server runs it writes a record at least every checkpoint
// interval, so a longer silence, or a trail that ends longer ago without a "stop", means that
// records are missing (or that the Server was paused or ended without closing its trail).
struct TimeSpan {
    std::chrono::system_clock::time_point since;
    std::chrono::system_clock::time_point now;
};

// What the records of an audit trail show of it, checked as one chain.
struct TrailCheck {
    // How the trail begins: with its very first record (seq 1, no "prev"), with the record after
    // the last of a rotated file that a "removed" record names, or with a record whose
    // predecessors nothing in the trail accounts for.
    enum class Start { empty, firstRecord, afterRemoval, unaccounted };

    std::uint64_t records = 0;
    // Every place where the chain breaks, in order: a line that is not a record, a record whose
    // "seq" or "prev" does not follow from the record before it.
    std::vector<ChainBreak> breaks;
    // Lines cut off by a stop in their write, each named by the record that follows it.
    std::vector<ChainBreak> cuts;
    Start start = Start::empty;
    std::uint64_t firstSeq = 0;
    std::uint64_t lastSeq = 0;
    // The SHA-256 of the last record's line: kept elsewhere, it shows later that the records up
    // to it were not changed.
    std::string lastSha256;
    bool endsWithStop = false;
    // Whether the anchored record was found with its SHA-256; a record that differs, or a trail
    // that ends before it, is also a break.
    enum class Anchor { none, matches, rotatedAway, broken } anchor = Anchor::none;

    // With a TimeSpan: the records after which, while the Server ran, none followed within the
    // checkpoint interval (and its slack); and whether the trail's end is missing, when its last
    // record is older than that before `now` without being a "stop", or a "stop" before `since`.
    std::vector<ChainBreak> silences;
    bool endMissing = false;
    std::string lastTime;
    std::chrono::seconds checkpoint{60};
};

// How much later than the checkpoint interval a record may follow the one before it, for a
// Server that is busy or whose timer is late.
std::chrono::seconds checkpointSlack(std::chrono::seconds interval);

// Checks the records of the files, oldest first ("audit.log.2 audit.log.1 audit.log"), as one
// chain: each line a JSON record whose "seq" is one more than the record before it and whose
// "prev" is the SHA-256 of that record's line. After a break the check goes on from the record
// that broke it, so every break is reported.
//
//     const TrailCheck check = checkAuditTrail(files, TrailAnchor{4711, "5d0c..."});
//     for (const ChainBreak& broken : check.breaks) report(broken);
TrailCheck checkAuditTrail(std::span<const std::filesystem::path> files,
                           const std::optional<TrailAnchor>& anchor = std::nullopt,
                           const std::optional<TimeSpan>& span = std::nullopt);

} // namespace korvane::plugins::webService
