/*
 * Exercises the audit log on real files in a temporary folder and reads them back, either as raw
 * lines or through checkAuditTrail(), which follows the digest that joins a record to the one
 * before. Most tests take the same path: open() writes the first record, append() adds more and
 * returns their sequence numbers, close() writes the last, and the checks run on what is left on
 * disk. Tests of damage rewrite the file between those two halves with readLines() and
 * writeLines(). The fixture's `file` is the shared state: the log, the rewriting helpers and
 * chain() use it, so a test that moves it must do so before it makes a log. Time stamps,
 * forwarding to a collector and the errors of the settings have tests of their own.
 */
#include "audit/AuditLog.hpp"
#include "audit/AuditChain.hpp"
#include "audit/AuditLogSettings.hpp"

#include "support/TcpConnection.hpp"
#include "support/TemporaryFolder.hpp"

#include <korvane/utils/io/memory_input_stream.hpp>
#include <korvane/utils/json/decoder.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace korvane::plugins::webService::test {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own, so that file names, sequence numbers and rotated files of
// one test cannot show up in another.
class AuditLogTest : public ::testing::Test {
protected:
    ~AuditLogTest() override {
        // The overload with an error code is used because a destructor must not throw: a folder
        // that is already gone or still in use does not end the test run.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // The log's message callback keeps `this` and appends to `logged`, so the log must not outlive
    // the fixture. Tests that look at no messages pass an empty callback instead.
    AuditLog make(std::uint64_t maxBytes, unsigned keep) {
        return AuditLog(AuditLogSettings{file, maxBytes, keep}, 8443,
                        [this](const std::string& line) { logged.push_back(line); });
    }

    // Lists the trail from oldest to newest, the order in which the digests join up. With `keep` 2
    // that is audit.log.2, audit.log.1, audit.log.
    std::vector<fs::path> chain(unsigned keep) const {
        std::vector<fs::path> files;
        for (unsigned index = keep; index > 0; --index) {
            fs::path name = file;
            name += "." + std::to_string(index);
            // A rotated file may not exist yet, so it is left out. The current file below is
            // listed without asking, so that its absence reaches the check.
            if (fs::exists(name))
                files.push_back(name);
        }
        files.push_back(file);
        return files;
    }

    // Must stay declared before `file`, whose initializer reads it: members are initialized in the
    // order of their declaration.
    fs::path folder = korvane::test::makeTemporaryFolder("korvane-audit-test-");
    fs::path file = folder / "audit.log";
    std::vector<std::string> logged;
};

TEST_F(AuditLogTest, RotatesKeepingTheChainAcrossFilesAndRestarts) {
    {
        // 4096 bytes with two rotated files leave room for about 12288 bytes. The 60 byte path and
        // the 64 digit digest alone make 124 bytes a record, 12400 for 100 records, so at least
        // one file has to be removed.
        AuditLog log(AuditLogSettings{file, 4096, 2}, 8443, {});
        log.open();
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(log.append(AuditRecord("write").text("path", std::string(60, 'p'))));
        log.close();
        EXPECT_GT(log.removedFiles(), 0u);
    }
    // Only `keep` rotated files remain, the oldest records gone with the others, each removal
    // recorded so that the trail still accounts for its first record.
    EXPECT_TRUE(fs::exists(file.string() + ".2"));
    EXPECT_FALSE(fs::exists(file.string() + ".3"));
    TrailCheck check = checkAuditTrail(chain(2));
    EXPECT_TRUE(check.breaks.empty());
    // The first record left does not have sequence number 1, and is still accepted as a start,
    // because the removal of what came before it is on record.
    EXPECT_EQ(check.start, TrailCheck::Start::afterRemoval);
    EXPECT_TRUE(check.endsWithStop);

    // A restart takes the chain up where it ended.
    {
        AuditLog log(AuditLogSettings{file, 4096, 2}, 8443, {});
        log.open();
        // The restart's own first record takes lastSeq + 1, so the write after it gets lastSeq +
        // 2. A log that began anew would return 2 here.
        EXPECT_EQ(log.append(AuditRecord("write")), check.lastSeq + 2);
        log.close();
    }
    check = checkAuditTrail(chain(2));
    EXPECT_TRUE(check.breaks.empty());
    EXPECT_EQ(check.start, TrailCheck::Start::afterRemoval);
}

TEST_F(AuditLogTest, AHeldRemovalKeepsTheOldestFilesUntilReleased) {
    // Declared before the log because the callback below refers to it: it must live as long as the
    // log may ask.
    bool mayRemove = false;
    AuditLog log(AuditLogSettings{file, 4096, 1}, 8443, {});
    // While the callback answers false, rotation goes on but nothing is removed, so files beyond
    // `keep` pile up: with `keep` 1 there is even a ".3" after the first 100 records.
    log.holdRemovals([&](std::uint64_t) { return mayRemove; });
    log.open();
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(log.append(AuditRecord("write").text("path", std::string(60, 'p'))));
    EXPECT_TRUE(fs::exists(file.string() + ".3"));
    EXPECT_EQ(log.removedFiles(), 0u);
    mayRemove = true;
    // Setting the flag removes nothing by itself: the log asks again when it rotates. With time,
    // event and port a record is over 200 bytes, so 30 of them pass 4096 and bring about at least
    // one more rotation.
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(log.append(AuditRecord("write").text("path", std::string(60, 'p'))));
    log.close();
    // The whole backlog must be gone, not just one file for the rotation that found the hold
    // released.
    EXPECT_FALSE(fs::exists(file.string() + ".2"));
    EXPECT_GT(log.removedFiles(), 1u);
    const TrailCheck check = checkAuditTrail(chain(1));
    EXPECT_TRUE(check.breaks.empty());
    EXPECT_EQ(check.start, TrailCheck::Start::afterRemoval);
}

TEST_F(AuditLogTest, TextsCannotForgeALine) {
    AuditLog log(AuditLogSettings{file, 1 << 20, 1}, 8443, {});
    log.open();
    // The text tries to close its own string and record and to begin a second one on a new line.
    // It also holds a control character, a byte that is not UTF-8, a valid two byte letter and
    // three characters that some readers take for line ends.
    log.append(AuditRecord("write").text(
        "path", "/a\"}\n{\"seq\":9,\\\x01\xff\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\xc2\x85"));
    log.close();
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // The start, the write and the stop. A line feed written as it came would make this four.
    ASSERT_EQ(lines.size(), 3u);
    // Quotes, backslash and line feed are escaped, the invalid byte becomes U+FFFD, and the line
    // ends U+2028, U+2029 and U+0085 are written as escapes. The valid letter stays as it is, so
    // ordinary text in other languages remains readable.
    EXPECT_NE(lines[1].find(R"("path":"/a\"}\n{\"seq\":9,\\\u0001\ufffd)"
                            "\xc3\xa9"
                            R"(\u2028\u2029\u0085")"),
              std::string::npos)
        << lines[1];
}

TEST_F(AuditLogTest, AClientsLongTextIsKeptAsItsFrontLengthAndDigest) {
    // "é" is two bytes: the front is cut between them, never inside one.
    std::string path = "/" + std::string(AuditRecord::kClientTextLimit, '\0');
    // Starting at 1, behind the slash, puts the letters on odd offsets, so that an even limit
    // falls inside one. With a limit of 8 the slash and three letters make 7 bytes, and the fourth
    // letter would straddle the cut: hence a front of limit - 1.
    for (std::size_t i = 1; i + 1 < path.size(); i += 2)
        path.replace(i, 2, "\xc3\xa9");
    path += "tail";
    const AuditRecord record = AuditRecord("write").clientText("path", path);
    const std::string front(textFront(path, AuditRecord::kClientTextLimit));
    EXPECT_EQ(front.size(), AuditRecord::kClientTextLimit - 1);
    // Length and digest are those of the whole text, "tail" included, so two long paths with the
    // same front can still be told apart. The members begin with a comma because they follow
    // others in the line.
    EXPECT_EQ(record.members(), ",\"path\":\"" + front +
                                    "\",\"pathBytes\":" + std::to_string(path.size()) +
                                    ",\"pathSha256\":\"" + sha256Hex(path) + "\"");
    // A text within the limit gets neither length nor digest, so the presence of "pathBytes" tells
    // that a path was cut.
    EXPECT_EQ(AuditRecord("write").clientText("path", "/short").members(), ",\"path\":\"/short\"");
}

TEST_F(AuditLogTest, RefusalsAreSummedIntoABoundedNumberOfRecords) {
    constexpr int kClients = 100;
    constexpr int kEach = 50;
    // Taken before the log opens and read again after it has closed, so that the span covers every
    // window the log can have used, however slow the machine is.
    const auto start = std::chrono::steady_clock::now();
    {
        AuditLog log = make(1 << 20, 1);
        log.open();
        for (int i = 0; i < kEach; ++i) {
            // The clients take turns within a round, so the log meets all 100 of them early and
            // has to keep their sums side by side.
            for (int client = 0; client < kClients; ++client)
                log.countRefusal({.event = "refusals",
                                  .client = "192.0.2." + std::to_string(client),
                                  .subject = "nobody",
                                  .reason = "access denied"},
                                 [&](AuditRecord& record) {
                                     record.clientText("path", "/p/" + std::to_string(i));
                                 });
        }
        // Sums still open are written on closing. Without that the total below would fall short of
        // 5000.
        log.close();
    }
    // The division gives the whole windows that passed, and one is added for the one begun: a run
    // shorter than a window counts as 1.
    const auto windows = (std::chrono::steady_clock::now() - start) / AuditLog::kFailureWindow + 1;
    std::ifstream in(file, std::ios::binary);
    std::int64_t counted = 0;
    std::int64_t sums = 0;
    bool overflow = false;
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"event\":\"refusals\"") == std::string::npos)
            continue;
        ++sums;
        // Clients beyond the number of keys kept are summed together under "*". Their names are
        // lost but not their count.
        overflow = overflow || line.find("\"client\":\"*\"") != std::string::npos;
        EXPECT_NE(line.find("\"reason\":\"access denied\""), std::string::npos) << line;
        const auto count = line.find("\"count\":");
        ASSERT_NE(count, std::string::npos) << line;
        // `"count":` is 8 characters long, and stoll() stops at the first character after the
        // digits, so the rest of the line does no harm.
        counted += std::stoll(line.substr(count + 8));
    }
    // 100 clients with 50 refusals each: 5000, none lost or counted twice, whichever record they
    // ended up in.
    EXPECT_EQ(counted, kClients * kEach);
    EXPECT_TRUE(overflow);
    // In one window there is at most one record for each key kept, and one more for "*".
    EXPECT_LE(sums, static_cast<std::int64_t>(windows * (AuditLog::kMaxFailureKeys + 1)));
}

TEST_F(AuditLogTest, RefusesWhileTheFolderIsGoneAndSaysSoOnce) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows does not remove a folder whose file the trail holds open";
#endif
    const fs::path inner = folder / "trail";
    fs::create_directory(inner);
    // Moved before make() copies it into the settings, so that the log's folder can be removed
    // while the fixture's own stays.
    file = inner / "audit.log";
    AuditLog log = make(1 << 20, 1);
    log.open();
    fs::remove_all(inner);
    // The first failure is logged, the second is not, or a long outage would fill the log with one
    // message for each write.
    EXPECT_FALSE(log.append(AuditRecord("write")));
    EXPECT_FALSE(log.append(AuditRecord("write")));
    // A write that was done has a result to record: its loss is logged and counted.
    log.appendResult(AuditRecord("write-result"), 7);
    EXPECT_EQ(log.unrecordedResults(), 1u);
    // Only the folder is put back. The log has to make the file again by itself on the next
    // append, without being reopened.
    fs::create_directory(inner);
    EXPECT_TRUE(log.append(AuditRecord("write")));
    // Four calls failed or recovered and three messages came of them: the outage, the lost result
    // and the recovery. The second refused append is the silent one.
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_NE(logged[0].find("cannot be written"), std::string::npos);
    EXPECT_NE(logged[1].find("the result of write 7 cannot be recorded"), std::string::npos);
    EXPECT_NE(logged[2].find("is written again"), std::string::npos);
}

// The lines of a file, and the file written anew from lines.
std::vector<std::string> readLines(const fs::path& path) {
    // Binary mode keeps a carriage return visible in the line. A last line without a line feed is
    // returned like a whole one, so the result does not tell the two apart.
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// `tail` is written without a line feed after it, which is how a record looks whose write was cut
// short.
void writeLines(const fs::path& path, const std::vector<std::string>& lines,
                std::string_view tail = {}) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines)
        out << line << "\n";
    out << tail;
}

struct Tampering {
    const char* name;
    // Changes the lines of a trail of "start", four writes and "stop".
    std::function<void(std::vector<std::string>&)> change;
    // Line numbers count from 1 in the file as it is after the change, not in the one the log
    // wrote.
    std::vector<std::uint64_t> breakLines;
    TrailCheck::Start start;
    bool endsWithStop;
};

// Inherits the fixture for its folder and chain(), and takes the parameter from the interface
// class. Each case writes its own intact trail first, so cases do not depend on one another.
class TrailCheckTest : public AuditLogTest, public testing::WithParamInterface<Tampering> {};

TEST_P(TrailCheckTest, ReportsEveryBreakAndHowTheTrailStartsAndEnds) {
    {
        // Written as with "sync": each write's record on the disk before the append returns.
        AuditLog log(AuditLogSettings{file, 1 << 20, 1, true}, 8443, {});
        log.open();
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(log.append(AuditRecord("write").number("value", i), AuditLog::kDurable));
        log.close();
    }
    auto lines = readLines(file);
    ASSERT_EQ(lines.size(), 6u);
    GetParam().change(lines);
    writeLines(file, lines);
    const TrailCheck check = checkAuditTrail(chain(1));
    // The breaks are reduced to their line numbers, so that one comparison checks how many there
    // are, where they are and their order.
    std::vector<std::uint64_t> breakLines;
    for (const ChainBreak& broken : check.breaks)
        breakLines.push_back(broken.line);
    EXPECT_EQ(breakLines, GetParam().breakLines);
    EXPECT_EQ(check.start, GetParam().start);
    EXPECT_EQ(check.endsWithStop, GetParam().endsWithStop);
}

const auto kFirst = TrailCheck::Start::firstRecord;

INSTANTIATE_TEST_SUITE_P(
    Cases, TrailCheckTest,
    testing::Values(
        Tampering{"Intact", [](auto&) {}, {}, kFirst, true},
        // Deleted at either end: the chain alone still holds, the ends say what is missing.
        Tampering{"FirstDeleted",
                  [](auto& lines) { lines.erase(lines.begin()); },
                  {},
                  TrailCheck::Start::unaccounted,
                  true},
        Tampering{"LastDeleted", [](auto& lines) { lines.resize(4); }, {}, kFirst, false},
        // Every break is found, not only the first.
        Tampering{"TwoChanged",
                  [](auto& lines) {
                      lines.erase(lines.begin() + 1);
                      lines[2].replace(lines[2].find("\"value\":2"), 9, "\"value\":7");
                  },
                  {2, 4},
                  kFirst,
                  true},
        Tampering{"NotARecord",
                  [](auto& lines) { lines.insert(lines.begin() + 2, "{\"seq\":"); },
                  {3},
                  kFirst,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives each line from `from` on the "prev" of the line before it, as a forger would.
void rechain(std::vector<std::string>& lines, std::size_t from) {
    // Goes forward because a digest must be taken of a line that has already been rewritten. The
    // first line has none before it, so the loop starts at 1 at the earliest.
    for (std::size_t i = std::max<std::size_t>(from, 1); i < lines.size(); ++i) {
        std::string& line = lines[i];
        // "prev" is the last member, so it is searched from the end: everything from there on is
        // replaced and the closing brace put back.
        line = line.substr(0, line.rfind(",\"prev\":")) + ",\"prev\":\"" + sha256Hex(lines[i - 1]) +
               "\"}";
    }
}

TEST_F(AuditLogTest, AnAnchorShowsAForgedOrCutTail) {
    {
        AuditLog log = make(1 << 20, 1);
        log.open();
        for (int i = 0; i < 4; ++i)
            log.append(AuditRecord("write").number("value", i));
        log.close();
    }
    const auto original = readLines(file);
    ASSERT_EQ(original.size(), 6u);
    // Noted elsewhere when the fourth record was the last.
    const TrailAnchor anchor{4, sha256Hex(original[3])};
    // Writes the file whole on each call, so the checks do not build on one another's damage.
    const auto checked = [&](const std::vector<std::string>& lines, const TrailAnchor& at) {
        writeLines(file, lines);
        return checkAuditTrail(chain(1), at);
    };
    TrailCheck check = checked(original, anchor);
    EXPECT_EQ(check.anchor, TrailCheck::Anchor::matches);
    EXPECT_TRUE(check.breaks.empty());

    // A record changed and every "prev" after it recomputed: the chain holds, the anchor not.
    auto forged = original;
    forged[2].replace(forged[2].find("\"value\":1"), 9, "\"value\":7");
    rechain(forged, 3);
    check = checked(forged, anchor);
    EXPECT_EQ(check.anchor, TrailCheck::Anchor::broken);
    ASSERT_EQ(check.breaks.size(), 1u);
    EXPECT_EQ(check.breaks[0].line, 4u);

    // The records from the anchored one on removed from the end.
    check = checked({original.begin(), original.begin() + 3}, anchor);
    EXPECT_EQ(check.anchor, TrailCheck::Anchor::broken);
    EXPECT_EQ(check.breaks.size(), 1u);

    // An anchor older than the trail's first record kept says nothing either way.
    check = checked({original.begin() + 2, original.end()}, TrailAnchor{1, sha256Hex(original[0])});
    EXPECT_EQ(check.anchor, TrailCheck::Anchor::rotatedAway);
    EXPECT_TRUE(check.breaks.empty());
}

TEST_F(AuditLogTest, ALineCutByAStopIsNamedWhenTheTrailResumes) {
    {
        AuditLog log = make(1 << 20, 1);
        log.open();
        // The log goes out of scope without close(), so the file ends with this write and has no
        // stop record.
        log.append(AuditRecord("write").number("value", 1));
    }
    // The process stopped in the middle of a record's write.
    writeLines(file, readLines(file), "{\"seq\":3,\"time\":\"2026-");
    TrailCheck check = checkAuditTrail(chain(1));
    ASSERT_EQ(check.breaks.size(), 1u);
    EXPECT_EQ(check.breaks[0].line, 3u);
    {
        AuditLog log = make(1 << 20, 1);
        log.open();
        // The trail held records 1 and 2. Opening it after a cut writes two more, so this write is
        // the fifth.
        EXPECT_EQ(log.append(AuditRecord("write").number("value", 2)), 5u);
        log.close();
    }
    check = checkAuditTrail(chain(1));
    // Once the trail has been resumed, the cut line is listed under `cuts` and is no break any
    // more. It is not a record either: the file has seven lines and six records.
    EXPECT_TRUE(check.breaks.empty());
    ASSERT_EQ(check.cuts.size(), 1u);
    EXPECT_EQ(check.cuts[0].line, 3u);
    EXPECT_EQ(check.records, 6u);
    EXPECT_TRUE(check.endsWithStop);
}

TEST(AuditTime, IsRfc3339WithMilliseconds) {
    using namespace std::chrono;
    const sys_time<milliseconds> time = sys_days(2026y / 12 / 15) + 2h + 7min + 9s + 123ms;
    EXPECT_EQ(rfc3339Milliseconds(time), "2026-12-15T02:07:09.123Z");
    EXPECT_EQ(parseRfc3339("2026-12-15T02:07:09.123Z"), time);
    EXPECT_EQ(parseRfc3339("2026-12-15T02:07:09Z"), time - 123ms);
    // In turn: no time zone, a day that does not exist, a space for the "T", an hour past 23, and
    // no time at all. They give an empty result instead of an exception.
    for (const char* wrong : {"2026-12-15T02:07:09", "2026-02-30T02:07:09Z", "2026-12-15 02:07:09Z",
                              "2026-12-15T24:07:09Z", "yesterday"})
        EXPECT_EQ(parseRfc3339(wrong), std::nullopt) << wrong;
}

// A trail of records at the given seconds after 03:00, each with its event and the default
// checkpoint interval, chained as the Server chains them.
std::vector<std::string> timedTrail(const std::vector<std::pair<int, std::string>>& records) {
    using namespace std::chrono;
    const auto base = sys_days(2027y / 1 / 5) + 3h;
    std::vector<std::string> lines;
    for (const auto& [at, event] : records) {
        // The first record has no predecessor and carries a bare null, the others a quoted digest
        // of the whole line before them, without its line feed.
        const std::string prev = lines.empty() ? "null" : "\"" + sha256Hex(lines.back()) + "\"";
        lines.push_back("{\"seq\":" + std::to_string(lines.size() + 1) + ",\"time\":\"" +
                        rfc3339Milliseconds(base + seconds(at)) + "\",\"event\":\"" + event +
                        "\",\"port\":8443,\"checkpointSeconds\":60,\"prev\":" + prev + "}");
    }
    return lines;
}

struct TimedTrail {
    const char* name;
    std::vector<std::pair<int, std::string>> records;
    // The check looks at the span from `since` to `now`. Both are given by the case, so the
    // outcome does not depend on the clock.
    int since; // seconds after 03:00
    int now;
    std::vector<std::uint64_t> silentBefore; // the seq after each silence
    bool endMissing;
};

class TrailTimeTest : public AuditLogTest, public testing::WithParamInterface<TimedTrail> {};

TEST_P(TrailTimeTest, ShowsAMissingEndOrSilence) {
    using namespace std::chrono;
    writeLines(file, timedTrail(GetParam().records));
    const auto base = sys_days(2027y / 1 / 5) + 3h;
    const TrailCheck check =
        checkAuditTrail(chain(1), std::nullopt,
                        TimeSpan{base + seconds(GetParam().since), base + seconds(GetParam().now)});
    EXPECT_TRUE(check.breaks.empty());
    std::vector<std::uint64_t> silentBefore;
    // In this trail each record is one line of a single file, so the line number reported is also
    // the sequence number that the case expects.
    for (const ChainBreak& silence : check.silences)
        silentBefore.push_back(silence.line);
    EXPECT_EQ(silentBefore, GetParam().silentBefore);
    EXPECT_EQ(check.endMissing, GetParam().endMissing);
}

// No two neighbours are more than the 60 second interval apart. The write at 70 does not put off
// the checkpoint due at 120.
const std::vector<std::pair<int, std::string>> kRunning = {
    {0, "start"}, {60, "checkpoint"}, {70, "write"}, {120, "checkpoint"}, {180, "checkpoint"}};

// At 200 the whole running trail ends 20 seconds ago, the shortened one 130 seconds ago, past the
// interval: its end is missing. From 60 to 600 there are 540 seconds without a checkpoint, a
// silence before record 3. The silence that ends at 600 is not reported when the span starts at
// 630.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrailTimeTest,
    testing::Values(
        TimedTrail{"RunningWhole", kRunning, 0, 200, {}, false},
        // The last minutes removed: nothing after the last record says so but its age.
        TimedTrail{"RunningEndRemoved", {kRunning.begin(), kRunning.begin() + 3}, 0, 200, {}, true},
        TimedTrail{
            "StoppedWhole", {{0, "start"}, {60, "checkpoint"}, {90, "stop"}}, 0, 5000, {}, false},
        // A stop and a later start: the time between is no silence.
        TimedTrail{"Restarted",
                   {{0, "start"}, {30, "stop"}, {900, "start"}, {960, "checkpoint"}},
                   0,
                   1000,
                   {},
                   false},
        TimedTrail{"StoppedBeforeSince", {{0, "start"}, {30, "stop"}}, 600, 700, {}, true},
        // Records removed from the middle and the chain forged anew: the silence shows.
        TimedTrail{"SilenceInTheMiddle",
                   {{0, "start"}, {60, "checkpoint"}, {600, "checkpoint"}, {660, "checkpoint"}},
                   0,
                   670,
                   {3},
                   false},
        // Before `since` nothing is asked for.
        TimedTrail{"SilenceBeforeSince",
                   {{0, "start"}, {600, "checkpoint"}, {660, "checkpoint"}},
                   630,
                   670,
                   {},
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuditLogTest, RecordsDroppedForAnAbsentCollectorAreNamedInTheTrail) {
    AuditLogSettings settings{file, 1 << 20, 1};
    // The forward settings are optional and must exist before the address is parsed into them. The
    // port is a free one, so nothing listens there.
    settings.forward = ForwardSettings{};
    parseForwardAddress("127.0.0.1:" + std::to_string(korvane::test::freeLoopbackPort()),
                        *settings.forward);
    settings.forward->queueRecords = 3;
    AuditLog log(settings, 8443, [this](const std::string& line) { logged.push_back(line); });
    log.open(); // seq 1, "start"
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(log.append(AuditRecord("write").number("value", i)));
    // Nothing is taken from the queue without a collector: of 12 records, the last 3 wait.
    ASSERT_EQ(log.append(AuditRecord("write").number("value", 10)), 12u);
    log.close();
    const auto lines = readLines(file);
    // Twelve records, then one that names the drop and the stop, both written on closing. With 3
    // of 12 in the queue, records 1 to 9 are the dropped ones.
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_NE(lines[12].find("\"event\":\"forward-dropped\",\"port\":8443,\"count\":9,"
                             "\"first\":1,\"last\":9,"),
              std::string::npos)
        << lines[12];
    // The records of the drop and of the stop pushed out two more.
    EXPECT_EQ(log.forwarder()->dropped(), 11u);
    EXPECT_TRUE(checkAuditTrail(chain(1)).breaks.empty());
}

TEST_F(AuditLogTest, RotatedFilesWaitForTheCollectorWhileTheirRecordsDo) {
    AuditLogSettings settings{file, 4096, 1};
    settings.forward = ForwardSettings{};
    parseForwardAddress("127.0.0.1:" + std::to_string(korvane::test::freeLoopbackPort()),
                        *settings.forward);
    AuditLog log(settings, 8443, {});
    log.open();
    // 200 records of over 200 bytes are more than 40000 bytes, some ten files of 4096, while
    // `keep` allows a single rotated one.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(log.append(AuditRecord("write").text("path", std::string(60, 'p'))));
    // Nothing was sent or dropped: every rotated file is still there, beyond `keep`.
    EXPECT_EQ(log.removedFiles(), 0u);
    EXPECT_TRUE(fs::exists(file.string() + ".3"));
    log.close();
}

TEST(AuditForwarderFrame, IsAnOctetCountedSyslogMessageOfTheLine) {
    const std::string line =
        R"({"seq":7,"time":"2027-01-05T03:00:00.250Z","event":"write","port":8443,"prev":null})";
    // The time and the event name in the header are taken from the line itself, so the collector
    // files the record under the time it was written, not sent.
    const std::string message = "<110>1 2027-01-05T03:00:00.250Z plc-7 korvane-webservice - write "
                                "[korvane@32473 port=\"8443\" seq=\"7\"] " +
                                line;
    // The number in front counts the bytes of the message alone, without itself and the space
    // after it. A receiver needs it to find the end of a message in a TCP stream.
    EXPECT_EQ(AuditForwarder::frame(7, line, "plc-7", 8443),
              std::to_string(message.size()) + " " + message);
}

struct SettingsError {
    const char* name;
    std::string json;
    std::string message;
    std::uint32_t line;
};

class AuditLogSettingsTest : public testing::TestWithParam<SettingsError> {};

TEST_P(AuditLogSettingsTest, IsReportedWithItsTextAndPlace) {
    const std::string& json = GetParam().json;
    korvane::utils::io::MemoryInputStream<char> stream(json.data(), json.data() + json.size(),
                                                       "config");
    korvane::utils::json::decoder::Document document(stream);
    try {
        loadAuditLogSettings(document.read());
        // FAIL() returns from the test and throws nothing, so the handler below sees only errors
        // of the decoder's type. An exception of another type fails the test.
        FAIL() << "accepted";
    } catch (const korvane::utils::json::decoder::Exception& error) {
        EXPECT_EQ(error.message(), GetParam().message);
        EXPECT_EQ(error.location().line, GetParam().line);
    }
}

// An absolute path on the platform the tests run on.
#ifdef _WIN32
const std::string kRoot = "C:";
#else
const std::string kRoot;
#endif

// One message serves two faults: a path that is not absolute and one that ends in a slash and so
// names a folder.
const std::string kFileError =
    "audit log file path of web service server must be the absolute path of a file";

// A missing member has no place of its own, so the object that lacks it is reported. The bounds
// are tried from below: 100 for "maxBytes", 0 for "keep", and 1.5 shows that a fraction is
// refused, not rounded. A forward port of 0 is told apart from a missing one by a longer message.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuditLogSettingsTest,
    testing::Values(
        SettingsError{"NoFile", "\n{\"keep\": 3}",
                      "missing audit log file path in web service server", 2},
        SettingsError{"RelativeFile", "{\"file\":\n\"audit.log\"}", kFileError, 2},
        SettingsError{"Folder", "{\"file\":\n\"" + kRoot + "/var/log/\"}", kFileError, 2},
        SettingsError{"TinyMaxBytes", "{\"file\": \"" + kRoot + "/a.log\", \"maxBytes\":\n100}",
                      "\"maxBytes\" of web service server audit log must be a whole number from "
                      "4096 to 1099511627776",
                      2},
        SettingsError{"KeepNone", "{\"file\": \"" + kRoot + "/a.log\", \"keep\":\n0}",
                      "\"keep\" of web service server audit log must be a whole number from 1 to "
                      "1000",
                      2},
        SettingsError{"KeepFraction", "{\"file\": \"" + kRoot + "/a.log\", \"keep\":\n1.5}",
                      "\"keep\" of web service server audit log must be a whole number from 1 to "
                      "1000",
                      2},
        SettingsError{"UnknownMember", "{\"file\": \"" + kRoot + "/a.log\",\n\"rotate\": true}",
                      "unknown parameter \"rotate\"", 2},
        SettingsError{"ForwardWithoutPort",
                      "{\"file\": \"" + kRoot + "/a.log\", \"forward\": {\"address\":\n\"siem\"}}",
                      "audit log forward address \"siem\" must be host:port", 2},
        SettingsError{"ForwardPortZero",
                      "{\"file\": \"" + kRoot +
                          "/a.log\", \"forward\": {\"address\":\n\"siem:0\"}}",
                      "audit log forward address \"siem:0\" must be host:port, with a port from 1 "
                      "to 65535",
                      2},
        SettingsError{"ForwardWithoutAddress",
                      "{\"file\": \"" + kRoot + "/a.log\", \"forward\":\n{}}",
                      "missing \"address\" of web service server audit log forward", 2}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace korvane::plugins::webService::test
