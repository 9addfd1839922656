/*
 * Reads trail files line by line as one chain and gathers what it finds in a TrailCheck. The
 * position in the chain (the last record's seq, hash, time and event) lives outside the file loop,
 * so a chain runs on from one file to the next, which is why the files must come oldest first.
 * Lines that are not records wait in a list until the next record shows whether it accounts for
 * them. The anchor, the trail's end and the way it starts are judged once the files are read.
 */
#include "audit/AuditChain.hpp"

#include "audit/AuditLog.hpp"

#include <picojson.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>

namespace korvane::plugins::webService {

namespace {

// A line that is not a record, kept until the record after it shows whether it is a cut line.
struct Stray {
    ChainBreak place;
    // Length and hash are taken without the line end, which std::getline strips.
    std::uint64_t bytes = 0;
    std::string sha256;
};

std::optional<std::int64_t> wholeNumber(const picojson::object& members, const std::string& name) {
    const auto it = members.find(name);
    // A number written with a fraction, such as 7.0, is held as a double and counts as absent.
    if (it == members.end() || !it->second.is<std::int64_t>())
        return std::nullopt;
    return it->second.get<std::int64_t>();
}

// A member that is missing or not a string gives an empty text, so callers cannot tell these from
// a member that is empty.
std::string text(const picojson::object& members, const std::string& name) {
    const auto it = members.find(name);
    return it != members.end() && it->second.is<std::string>() ? it->second.get<std::string>()
                                                               : std::string();
}

// A "cut" record that names the stray line: its length and SHA-256.
bool names(const picojson::object& members, const Stray& stray) {
    return text(members, "event") == "cut" &&
           wholeNumber(members, "bytes") == static_cast<std::int64_t>(stray.bytes) &&
           text(members, "sha256") == stray.sha256;
}

} // namespace

std::chrono::seconds checkpointSlack(std::chrono::seconds interval) {
    // An interval of 60 s gets 6 s of slack, one of 30 s gets the minimum of 5 s.
    return std::max(std::chrono::seconds(5), interval / 10);
}

TrailCheck checkAuditTrail(std::span<const std::filesystem::path> files,
                           const std::optional<TrailAnchor>& anchor,
                           const std::optional<TimeSpan>& span) {
    TrailCheck check;
    std::optional<std::chrono::system_clock::time_point> lastTime;
    std::optional<std::string> previousSha256;
    std::int64_t previousSeq = 0;
    std::string firstPrev;
    std::string lastEvent;
    // What "removed" records say was removed: the last seq of each file and its line's SHA-256.
    std::map<std::int64_t, std::string> removed;
    // Kept across files, so that the first record of the next file can still account for a cut
    // line at the end of this one.
    std::vector<Stray> strays;
    for (const std::filesystem::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            check.breaks.push_back({file, 0, "cannot be read"});
            // The chain's position stays as it was: if the unread file held records, the next
            // file's first record is reported as a break too.
            continue;
        }
        std::string line;
        for (std::uint64_t number = 1; std::getline(in, line); ++number) {
            picojson::value record;
            const std::string error = picojson::parse(record, line);
            const picojson::object* members = error.empty() && record.is<picojson::object>()
                                                  ? &record.get<picojson::object>()
                                                  : nullptr;
            const auto seq =
                members != nullptr ? wholeNumber(*members, "seq") : std::optional<std::int64_t>();
            const auto prev =
                members != nullptr ? members->find("prev") : picojson::object::iterator();
            // Without members there is no seq, so the first test keeps the null pointer from being
            // dereferenced in the second.
            if (!seq || prev == members->end()) {
                strays.push_back({{file, number,
                                   members == nullptr ? "not a JSON record"
                                                      : "record without \"seq\" or \"prev\""},
                                  line.size(),
                                  sha256Hex(line)});
                // The chain's position is left alone, so the next record must still follow the
                // last real record, whatever stood between them.
                continue;
            }
            // Only a single stray can be a cut line; two or more in a row are all breaks, even
            // when the record after them names one.
            if (strays.size() == 1 && names(*members, strays.front()))
                check.cuts.push_back(strays.front().place);
            else
                for (Stray& stray : strays)
                    check.breaks.push_back(std::move(stray.place));
            strays.clear();
            const auto broken = [&](std::string reason) {
                check.breaks.push_back({file, number, std::move(reason)});
            };
            const std::string recordPrev =
                prev->second.is<std::string>() ? prev->second.get<std::string>() : std::string();
            // At most one of the two breaks is reported for a record: 9 after 7 is a gap in the
            // numbers, and its "prev" is then not compared.
            if (previousSha256) {
                if (*seq != previousSeq + 1)
                    broken("record " + std::to_string(*seq) + " follows record " +
                           std::to_string(previousSeq));
                else if (recordPrev != *previousSha256)
                    broken("record " + std::to_string(*seq) +
                           ": \"prev\" is not the SHA-256 of the record before it");
            } else {
                check.firstSeq = static_cast<std::uint64_t>(*seq);
                firstPrev = prev->second.is<picojson::null>() ? "null" : recordPrev;
            }
            const std::string event = text(*members, "event");
            // Taken before the silence test, so a record that carries an interval has the gap
            // before it measured by that one.
            if (const auto interval = wholeNumber(*members, "checkpointSeconds");
                interval && *interval > 0)
                check.checkpoint = std::chrono::seconds(*interval);
            const std::string timeText = text(*members, "time");
            const auto time = parseRfc3339(timeText);
            // With checkpoints every 60 s, a gap of 66 s still passes and one of 67 s is reported.
            // A gap after a "stop" is not a silence.
            if (span && time && lastTime && lastEvent != "stop" && *time >= span->since &&
                *time - *lastTime > check.checkpoint + checkpointSlack(check.checkpoint)) {
                const auto silent =
                    std::chrono::duration_cast<std::chrono::seconds>(*time - *lastTime);
                check.silences.push_back({file, number,
                                          "no record for " + std::to_string(silent.count()) +
                                              " s before record " + std::to_string(*seq) +
                                              ", while the Server ran (checkpoints every " +
                                              std::to_string(check.checkpoint.count()) + " s)"});
            }
            if (time) {
                lastTime = time;
                check.lastTime = timeText;
            }
            lastEvent = event;
            if (lastEvent == "removed") {
                if (const auto last = wholeNumber(*members, "last"))
                    removed[*last] = text(*members, "lastSha256");
            }
            // Set even after a break, so that records 1, 2, 4, 5 give one break, at 4.
            previousSha256 = sha256Hex(line);
            previousSeq = *seq;
            // Once the anchor has matched, a later record with the same seq no longer changes the
            // result.
            if (anchor && static_cast<std::uint64_t>(*seq) == anchor->seq &&
                check.anchor != TrailCheck::Anchor::matches) {
                check.anchor = *previousSha256 == anchor->sha256 ? TrailCheck::Anchor::matches
                                                                 : TrailCheck::Anchor::broken;
                if (check.anchor == TrailCheck::Anchor::broken)
                    broken("record " + std::to_string(*seq) + " is not the one anchored");
            }
            ++check.records;
        }
    }
    // No record came after these to name them, so they are breaks.
    for (Stray& stray : strays)
        check.breaks.push_back(std::move(stray.place));
    if (anchor && check.anchor == TrailCheck::Anchor::none) {
        // Older than the oldest record kept, it may have gone with a removed file; anything
        // else means that records were removed from the trail's end.
        if (check.records > 0 && anchor->seq < check.firstSeq) {
            check.anchor = TrailCheck::Anchor::rotatedAway;
        } else {
            check.anchor = TrailCheck::Anchor::broken;
            check.breaks.push_back(
                {files.empty() ? std::filesystem::path() : files.back(), 0,
                 "the trail does not hold the anchored record " + std::to_string(anchor->seq)});
        }
    }
    // Must come before the hash is dereferenced below, which is set only once a record was read;
    // the start stays "empty".
    if (check.records == 0)
        return check;
    check.lastSeq = static_cast<std::uint64_t>(previousSeq);
    check.lastSha256 = *previousSha256;
    check.endsWithStop = lastEvent == "stop";
    if (span && lastTime) {
        const auto allowed = check.checkpoint + checkpointSlack(check.checkpoint);
        check.endMissing =
            check.endsWithStop ? *lastTime < span->since : span->now - *lastTime > allowed;
    }
    // A trail that starts at record 101 needs a "removed" record whose "last" is 100 and whose
    // "lastSha256" equals the "prev" of 101. The test for an empty hash keeps a missing
    // "lastSha256" from matching a "prev" that is no string.
    const auto before = removed.find(static_cast<std::int64_t>(check.firstSeq) - 1);
    if (check.firstSeq == 1 && firstPrev == "null")
        check.start = TrailCheck::Start::firstRecord;
    else if (before != removed.end() && !before->second.empty() && before->second == firstPrev)
        check.start = TrailCheck::Start::afterRemoval;
    else
        check.start = TrailCheck::Start::unaccounted;
    return check;
}

} // namespace korvane::plugins::webService
