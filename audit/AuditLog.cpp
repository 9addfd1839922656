/*
 * Keeps a trail of JSON lines in which each record carries the next seq and the SHA-256 of the
 * line before it, so an altered or missing line breaks the chain. Every record passes through
 * appendLocked(), which builds the line, writes it, moves the chain on, offers the line to the
 * forwarder and rotates a full file. open() must come first: it takes up the chain from the files
 * on disk and starts the checkpoint thread. Callers and that thread share the chain state, the
 * refusal sums and the file under mutex_. close() writes what is still counted, then the stop
 * record, and lets the forwarder drain.
 */
#include "audit/AuditLog.hpp"

#include "audit/RotatedFiles.hpp"
#include "platform/Paths.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace korvane::plugins::webService {

namespace fs = std::filesystem;

namespace {

// The end of a trail file: its last whole line (without its line end) and what follows that
// line's end, a line that a stop cut off in its write. Read backwards, so a large file costs no
// more than its last lines.
struct Tail {
    // Empty when the file has no line end at all; what it holds is then in `cut`.
    std::string line;
    std::string cut;
};

// For "A\nB\npar" the last line end gives cut "par", and the one before it gives line "B". A
// missing or empty file gives two empty strings.
Tail tailOf(const fs::path& path) {
    Tail found;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return found;
    in.seekg(0, std::ios::end);
    std::streamoff end = in.tellg();
    std::string tail;
    constexpr std::streamoff kChunk = 4096;
    bool cutFound = false;
    while (end > 0) {
        const std::streamoff start = std::max<std::streamoff>(0, end - kChunk);
        std::string chunk(static_cast<std::size_t>(end - start), '\0');
        in.seekg(start);
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        tail.insert(0, chunk);
        end = start;
        // The last line end is looked for only once. After that `tail` holds just text before it,
        // and further chunks are read only until the start of that line is found.
        if (!cutFound) {
            const auto lineEnd = tail.rfind('\n');
            if (lineEnd == std::string::npos)
                continue;
            found.cut = tail.substr(lineEnd + 1);
            tail.erase(lineEnd);
            cutFound = true;
        }
        const auto lineStart = tail.rfind('\n');
        if (lineStart != std::string::npos) {
            found.line = tail.substr(lineStart + 1);
            return found;
        }
    }
    // The start of the file was reached: with a line end seen, the rest is the file's only whole
    // line, otherwise everything in it is a cut line.
    if (cutFound)
        found.line = std::move(tail);
    else
        found.cut = std::move(tail);
    return found;
}

// The first line of the file, or empty.
std::string firstLine(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::getline(in, line);
    return line;
}

// The "seq" a record line begins with, or 0.
std::uint64_t seqOf(std::string_view line) {
    // Must match the way appendLocked() begins a line; `{"seq":41,"time"...` gives 41.
    constexpr std::string_view kStart = "{\"seq\":";
    if (!line.starts_with(kStart))
        return 0;
    std::uint64_t seq = 0;
    for (std::size_t i = kStart.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        seq = seq * 10 + static_cast<std::uint64_t>(line[i] - '0');
    return seq;
}

} // namespace

std::string rfc3339Milliseconds(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Rounds down, not towards zero, so a time before 1970 still gets a time of day that is not
    // negative: one millisecond before the epoch is 23:59:59.999 of the day before.
    const auto milliseconds = floor<std::chrono::milliseconds>(time);
    const auto day = floor<days>(milliseconds);
    const year_month_day date(day);
    const hh_mm_ss clock(milliseconds - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                  int(clock.minutes().count()), int(clock.seconds().count()),
                  int(clock.subseconds().count()));
    return text;
}

// Takes UTC only, with no offsets, and gives nothing for any other form or for a date or time out
// of range.
std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text) {
    using namespace std::chrono;
    // "YYYY-MM-DDTHH:MM:SS", then ".mmm" or nothing, then "Z".
    const auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (i >= text.size() || text[i] < '0' || text[i] > '9')
                return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const bool withMilliseconds = text.size() == 24 && text[19] == '.';
    // The length is checked first, and the fixed positions read after it rely on that.
    if ((text.size() != 20 && !withMilliseconds) || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':' ||
        (text.back() != 'Z' && text.back() != 'z'))
        return std::nullopt;
    const auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2),
               mi = digits(14, 2), s = digits(17, 2);
    const auto ms = withMilliseconds ? digits(20, 3) : std::optional<int>(0);
    // Second 60 is let through for leap seconds: 23:59:60 comes out as 00:00:00 of the next day.
    if (!y || !mo || !d || !h || !mi || !s || !ms || *h > 23 || *mi > 59 || *s > 60)
        return std::nullopt;
    const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)),
                              day(static_cast<unsigned>(*d))};
    // Refuses days the calendar does not have, such as February 30.
    if (!date.ok())
        return std::nullopt;
    return sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) + milliseconds(*ms);
}

// Starts nothing and writes nothing; that is left to open(). file_ is built from settings_, so
// settings_ has to be declared before it in the class.
AuditLog::AuditLog(AuditLogSettings settings, std::uint16_t port, LogLine log)
    : settings_(std::move(settings)), port_(port), log_(std::move(log)), file_(settings_.file) {}

AuditLog::~AuditLog() {
    {
        // Set under the mutex, so the checkpoint thread cannot miss the change between testing
        // closing_ and going to sleep.
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    closingChanged_.notify_all();
    // The thread uses forwarder_ in recordDropped(), so it has to end before the forwarder goes.
    if (checkpoints_.joinable())
        checkpoints_.join();
    forwarder_.reset();
}

void AuditLog::open() {
    if (opened_)
        throw std::logic_error("audit log \"" + utf8Text(settings_.file) +
                               "\" is opened once, not again after close");
    if (settings_.forward) {
        forwarder_ = std::make_unique<AuditForwarder>(*settings_.forward, port_, log_);
        // A rotated file goes only once the collector has its records (or they were dropped,
        // which the trail names).
        if (!removalGate_)
            removalGate_ = [forwarder = forwarder_.get()](std::uint64_t lastSeq) {
                return forwarder->settledThrough() >= lastSeq;
            };
        forwarder_->start();
    }
    opened_ = true;
    // Held to the end of open(), so the new thread, which takes the mutex first, cannot write
    // before the start record has been tried.
    const std::lock_guard lock(mutex_);
    // Has to precede the first append, which uses the nextSeq_ and prev_ set here.
    resumeChain();
    if (cut_) {
        // Named first, so that the chain's check finds the cut line explained by the next record.
        if (appendLocked(AuditRecord("cut")
                             .number("bytes", static_cast<std::int64_t>(cut_->first))
                             .text("sha256", cut_->second)))
            cut_.reset();
    }
    appendLocked(AuditRecord("start").number("checkpointSeconds", settings_.checkpoint.count()));
    checkpoints_ = std::thread([this] { writeCheckpoints(); });
}

void AuditLog::close() {
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    // The thread needs mutex_ to wake and end, so joining it with the lock held would deadlock.
    closingChanged_.notify_all();
    if (checkpoints_.joinable())
        checkpoints_.join();
    {
        const std::lock_guard lock(mutex_);
        // Forced, since no later call would write the sums of a window still open.
        flushFailures(true);
        recordDropped();
        appendLocked(AuditRecord("stop"));
        file_.close();
    }
    // Comes after the stop record, so that this record is offered too, and outside the lock, since
    // it may wait for as long as the drain lasts.
    if (forwarder_)
        forwarder_->stop(kForwardDrain);
}

void AuditLog::writeCheckpoints() {
    std::unique_lock lock(mutex_);
    // The wait gives up the mutex and returns false when the interval has passed, true once
    // closing_ is set. On a quiet trail this loop is what gets ended refusal windows and dropped
    // counts written.
    while (!closingChanged_.wait_for(lock, settings_.checkpoint, [this] { return closing_; })) {
        flushFailures(false);
        recordDropped();
        appendLocked(
            AuditRecord("checkpoint").number("checkpointSeconds", settings_.checkpoint.count()));
    }
}

// Needs mutex_ held. takeDropped() starts a new count, so each dropped record is counted in one
// call only.
void AuditLog::recordDropped() {
    if (!forwarder_)
        return;
    const AuditForwarder::Dropped dropped = forwarder_->takeDropped();
    if (dropped.count == 0)
        return;
    appendLocked(AuditRecord("forward-dropped")
                     .number("count", static_cast<std::int64_t>(dropped.count))
                     .number("first", static_cast<std::int64_t>(dropped.first))
                     .number("last", static_cast<std::int64_t>(dropped.last)));
}

std::optional<std::uint64_t> AuditLog::append(const AuditRecord& record, Durability durability) {
    const std::lock_guard lock(mutex_);
    // Sums whose window has ended go in first, so they stand before this record in the trail.
    flushFailures(false);
    return appendLocked(record, durability);
}

// Returns nothing to the caller: a result that cannot be written is counted and logged with the
// number of its write.
void AuditLog::appendResult(const AuditRecord& record, std::uint64_t of) {
    const std::lock_guard lock(mutex_);
    flushFailures(false);
    if (appendLocked(record))
        return;
    unrecordedResults_.fetch_add(1, std::memory_order_relaxed);
    log_("audit log \"" + utf8Text(settings_.file) + "\": the result of write " +
         std::to_string(of) + " cannot be recorded");
}

// Writes no record of its own. Equal refusals add to one sum, so five of them within a window
// become one record with count 5 when the window is flushed.
void AuditLog::countRefusal(const Refusal& refusal,
                            const std::function<void(AuditRecord&)>& detail) {
    const std::lock_guard lock(mutex_);
    flushFailures(false);
    // The window runs from the first refusal after a flush; later ones do not extend it.
    if (failures_.empty())
        failureWindowEnd_ = Clock::now() + kFailureWindow;
    const auto front = [](std::string_view text) {
        return textFront(text, AuditRecord::kClientTextLimit);
    };
    // Looked up by views: the key's texts are copied only for a new sum.
    SumKeyView key{refusal.event, front(refusal.client), front(refusal.subject),
                   front(refusal.reason)};
    // Looked up before the bound is tested, so a client that already has a sum keeps counting
    // there when the map is full.
    auto sum = failures_.find(key);
    if (sum == failures_.end()) {
        // Beyond the bound, one sum per event and reason holds every other client.
        const bool overflow = failures_.size() >= kMaxFailureKeys;
        if (overflow) {
            key.client = "*";
            key.subject = {};
            sum = failures_.find(key);
        }
        if (sum == failures_.end()) {
            AuditRecord record(refusal.event);
            record.text("client", key.client);
            if (!key.subject.empty())
                record.clientText("sub", refusal.subject);
            record.clientText("reason", refusal.reason);
            // Called for the first refusal of a sum only, and not for a shared "*" sum, where one
            // client's detail would stand for many.
            if (detail && !overflow)
                detail(record);
            sum = failures_
                      .emplace(SumKey{key.event, std::string(key.client), std::string(key.subject),
                                      std::string(key.reason)},
                               Sum{std::move(record), 0})
                      .first;
        }
    }
    ++sum->second.count;
}

void AuditLog::flushFailures(bool force) {
    if (failures_.empty() || (!force && Clock::now() < failureWindowEnd_))
        return;
    // Adds the count to the stored record itself, so a sum can be written just once; the map is
    // cleared right after.
    for (auto& [key, sum] : failures_)
        appendLocked(sum.record.number("count", static_cast<std::int64_t>(sum.count)));
    failures_.clear();
}

// Needs mutex_ held. Gives the record's seq, or nothing when the write failed; nextSeq_ and prev_
// then stay as they were and the next record takes the same number.
std::optional<std::uint64_t> AuditLog::appendLocked(const AuditRecord& record,
                                                    Durability durability) {
    std::string line;
    line.reserve(160 + record.members().size());
    line.append("{\"seq\":").append(std::to_string(nextSeq_));
    line.append(",\"time\":\"").append(rfc3339Milliseconds(std::chrono::system_clock::now()));
    line.append("\",\"event\":\"").append(record.event());
    line.append("\",\"port\":").append(std::to_string(port_));
    // The members go straight after the port, so their text has to bring its own leading comma.
    line.append(record.members());
    line.append(",\"prev\":");
    if (prev_.empty())
        line.append("null");
    else
        line.append("\"").append(prev_).append("\"");
    line.append("}\n");
    if (!writeLine(line, durability))
        return std::nullopt;
    // The hash leaves out the line end, as resumeChain() does when it hashes the last line read
    // back; the two must agree or the chain breaks at a restart.
    line.pop_back();
    prev_ = sha256Hex(line);
    // Kept in a local because rotate() may append "removed" records, which move nextSeq_ on.
    const std::uint64_t seq = nextSeq_++;
    if (forwarder_)
        forwarder_->offer(seq, line);
    if (file_.size() >= settings_.maxBytes)
        rotate();
    return seq;
}

bool AuditLog::writeLine(std::string_view line, Durability durability) {
    // With a failed sync the record is in the file, perhaps not on the disk: its write is refused.
    if (const auto failure = file_.append(line, durability == kDurable && settings_.sync)) {
        reportFailure(*failure);
        return false;
    }
    // Logs only the change back to working, as reportFailure() logs only the change to failing.
    if (failing_) {
        failing_ = false;
        log_("audit log \"" + utf8Text(settings_.file) + "\" is written again");
    }
    return true;
}

void AuditLog::rotate() {
    std::vector<Removal> removals;
    // Asked before a file goes, as its seqs and last hash can no longer be read afterwards.
    // Refusing keeps the file.
    const auto mayRemove = [&](const fs::path& file) {
        Removal removal;
        removal.file = file;
        const std::string last = tailOf(file).line;
        removal.first = seqOf(firstLine(file));
        removal.last = seqOf(last);
        // A file whose last line is no record has last 0, which the forwarder's gate always lets
        // go.
        if (removalGate_ && !removalGate_(removal.last))
            return false;
        removal.lastSha256 = last.empty() ? std::string() : sha256Hex(last);
        removals.push_back(std::move(removal));
        return true;
    };
    std::vector<fs::path> removed;
    const std::error_code error = file_.rotate(settings_.keep, mayRemove, removed);
    // The file stays in use when it cannot be renamed (on Windows while another program has it
    // open); the next record tries again.
    if (error && !rotationFailing_)
        log_("audit log \"" + utf8Text(settings_.file) +
             "\" cannot be rotated: " + error.message());
    rotationFailing_ = static_cast<bool>(error);
    // What is gone is said in the trail itself, where the chain vouches for it.
    for (const Removal& removal : removals) {
        // Permission does not mean the file went, so only files reported as removed get a record.
        if (std::find(removed.begin(), removed.end(), removal.file) == removed.end())
            continue;
        removedFiles_.fetch_add(1, std::memory_order_relaxed);
        AuditRecord record("removed");
        record.text("file", utf8Text(removal.file.filename()));
        // lastSha256 equals the "prev" of the first record in the file that followed, so the
        // remaining trail can still be tied to the removed part.
        if (removal.last != 0) {
            record.number("first", static_cast<std::int64_t>(removal.first))
                .number("last", static_cast<std::int64_t>(removal.last))
                .text("lastSha256", removal.lastSha256);
        }
        appendLocked(record);
    }
}

void AuditLog::resumeChain() {
    Tail tail = tailOf(settings_.file);
    if (!tail.cut.empty()) {
        // A line cut off by a stop is ended, so the next record starts a line of its own, and
        // named in the next record.
        cut_.emplace(tail.cut.size(), sha256Hex(tail.cut));
        // Written to the file directly: it is no record, so it takes no seq and leaves prev_
        // alone.
        if (const auto failure = file_.append("\n"))
            reportFailure(*failure);
    }
    // The current file may hold no whole line, as after a stop between a rotation and the next
    // record; the chain then goes on from rotated file 1.
    if (tail.line.empty())
        tail.line = tailOf(rotatedPath(settings_.file, 1)).line;
    if (tail.line.empty())
        return;
    // A last line with seq 41 makes the next record 42. With no line found, both members keep
    // their initial values and a new chain begins.
    nextSeq_ = seqOf(tail.line) + 1;
    prev_ = sha256Hex(tail.line);
}

void AuditLog::reportFailure(const std::string& reason) {
    // Logs once per outage; failing_ stays set until writeLine() succeeds again.
    if (!failing_)
        log_("audit log \"" + utf8Text(settings_.file) + "\" cannot be written (" + reason +
             "): writes are refused until it can");
    failing_ = true;
}

} // namespace korvane::plugins::webService
