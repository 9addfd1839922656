/*
 * Checks the access log from outside, by the text it produces, the files it leaves and the
 * messages it reports. A fixture gives each test a fresh temporary folder and collects the log's
 * own complaints in `logged`, so a test can tell lost lines from reported failures. The first test
 * formats one entry directly; the others send entries through `write` and look at the result after
 * `flush`, after `close` or once the log has gone out of scope, because lines are written behind
 * the caller's back.
 */
#include "audit/AccessLog.hpp"

#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>
#include <picojson.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::plugins::webService::test {
namespace {

namespace fs = std::filesystem;
using korvane::test::linesOf;

class AccessLogTest : public ::testing::Test {
protected:
    ~AccessLogTest() override {
        std::error_code ignored;
        // The overload with an error code does not throw on a failed removal, which in a
        // destructor would end the whole test run.
        fs::remove_all(folder, ignored);
    }

    fs::path folder = korvane::test::makeTemporaryFolder("korvane-access-test-");
    fs::path file = folder / "access.log";
    std::vector<std::string> logged;
    // Appends without a lock, so tests read `logged` only after `flush` has returned or the log is
    // destroyed.
    AccessLog::LogLine sink = [this](const std::string& line) { logged.push_back(line); };
};

TEST_F(AccessLogTest, ALineHoldsTheRequestAndNoRequestCanForgeOne) {
    const AccessEntry entry{.client = "[2001:db8::7]:50312",
                            .method = "GET",
                            .path = "/plant/t\r\n{\"time\":\"forged\"}",
                            .query = "a=\"b\"",
                            .status = 401,
                            .bytes = 187,
                            .duration = std::chrono::microseconds(1234),
                            .refusal = "expired"};
    const std::string line =
        AccessLog::line(entry, std::chrono::system_clock::time_point(std::chrono::seconds(0)));
    // The first line break must also be the last character: a raw one from the path would be found
    // earlier and split the record in two.
    ASSERT_TRUE(line.ends_with("}\n"));
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line, whatever the path holds";
    picojson::value parsed;
    ASSERT_EQ(picojson::parse(parsed, line), "");
    const picojson::object& record = parsed.get<picojson::object>();
    EXPECT_EQ(record.at("time").get<std::string>(), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(record.at("client").get<std::string>(), "[2001:db8::7]:50312");
    // Parsing gives back the exact path, so the line break and quotes were escaped, not removed.
    EXPECT_EQ(record.at("path").get<std::string>(), "/plant/t\r\n{\"time\":\"forged\"}");
    EXPECT_EQ(record.at("query").get<std::string>(), "a=\"b\"");
    EXPECT_EQ(record.at("status").get<std::int64_t>(), 401);
    EXPECT_EQ(record.at("bytes").get<std::int64_t>(), 187);
    EXPECT_EQ(record.at("micros").get<std::int64_t>(), 1234);
    EXPECT_EQ(record.at("refusal").get<std::string>(), "expired");
    EXPECT_FALSE(record.contains("sub")) << "empty texts are left out";
}

TEST_F(AccessLogTest, RotatesBySizeKeepingTheConfiguredFiles) {
    {
        // Time, path and status alone take over 60 bytes a line, so 200 lines pass 12,288 bytes,
        // which is all that the current file and two rotated ones can hold. The oldest lines must
        // therefore go. The inner scope ends the log before its files are read.
        AccessLog log(AuditLogSettings{file, 4096, 2}, sink);
        for (int i = 0; i < 200; ++i)
            log.write({.method = "GET", .path = "/plant/" + std::to_string(i), .status = 200});
    }
    EXPECT_TRUE(fs::exists(file.string() + ".2"));
    EXPECT_FALSE(fs::exists(file.string() + ".3"));
    EXPECT_LE(fs::file_size(file), 4096u);
    const auto last = linesOf(file);
    ASSERT_FALSE(last.empty());
    EXPECT_NE(last.back().find("\"/plant/199\""), std::string::npos);
    EXPECT_TRUE(logged.empty());
}

// Lines that come faster than they are written go out together; across the files, oldest first,
// each is there once, whole and in its order, and no file passes the size.
TEST_F(AccessLogTest, LinesWrittenTogetherAreSplitWhereTheFileRotates) {
    constexpr int kLines = 2000;
    {
        // A hundred rotated files of 16 KiB leave about 800 bytes for each of the 2000 lines, so
        // rotation discards none.
        AccessLog log(AuditLogSettings{file, 16 * 1024, 100}, sink);
        for (int i = 0; i < kLines; ++i)
            log.write({.method = "GET", .path = "/plant/" + std::to_string(i), .status = 200});
        log.flush();
        EXPECT_EQ(log.dropped(), 0u);
    }
    std::vector<std::string> lines;
    // The highest number is the oldest file, so counting down and reading the unnumbered file last
    // restores the order of writing.
    for (unsigned index = 100; index > 0; --index) {
        const fs::path rotated = file.string() + "." + std::to_string(index);
        if (!fs::exists(rotated))
            continue;
        EXPECT_LE(fs::file_size(rotated), 16u * 1024) << rotated;
        for (std::string& line : linesOf(rotated))
            lines.push_back(std::move(line));
    }
    EXPECT_LE(fs::file_size(file), 16u * 1024);
    for (std::string& line : linesOf(file))
        lines.push_back(std::move(line));
    ASSERT_EQ(lines.size(), std::size_t(kLines));
    // The closing quote in the search keeps "/plant/1" from matching "/plant/10".
    for (int i = 0; i < kLines; ++i)
        EXPECT_NE(lines[i].find("\"/plant/" + std::to_string(i) + "\""), std::string::npos)
            << lines[i];
    EXPECT_TRUE(logged.empty());
}

TEST_F(AccessLogTest, AFileThatCannotBeWrittenIsLoggedOnceAndTheLinesAreLost) {
    const fs::path missing = folder / "gone" / "access.log";
    AccessLog log(AuditLogSettings{missing, 4096, 2}, sink);
    log.write({.method = "GET", .status = 200});
    log.write({.method = "GET", .status = 200});
    log.flush();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(
        logged[0].starts_with("access log \"" + missing.string() + "\" cannot be written: "))
        << logged[0];
    // With the folder in place the next write succeeds; the file then holds that one line, as the
    // two earlier ones are not kept for a retry.
    fs::create_directory(folder / "gone");
    log.write({.method = "GET", .status = 200});
    log.flush();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1], "access log \"" + missing.string() + "\" is written again");
    EXPECT_EQ(linesOf(missing).size(), 1u);
}

// Standard output that nobody reads: requests go on writing without waiting, the lines beyond
// the queue are dropped and counted, and close leaves the stalled writer behind.
TEST_F(AccessLogTest, AStalledOutputHoldsNoRequestBackAndItsDroppedLinesAreCounted) {
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    const auto taken = std::make_shared<std::atomic<std::size_t>>(0);
    // The output captures its shared state by value, since the writer that `close` leaves behind
    // may still run after this test's locals are gone.
    AccessLog log(AuditLogSettings{}, sink, [released, taken](const std::string&) {
        released.wait();
        ++*taken;
    });
    // If the queue held 100 lines, 300 would be written, at most 101 held and at least 199
    // dropped.
    constexpr std::size_t kWritten = 3 * AccessLog::kQueuedLines;
    for (std::size_t i = 0; i < kWritten; ++i)
        log.write({.method = "GET", .path = "/plant/" + std::to_string(i), .status = 200});
    // The queue holds its lines, the writer one more, which its output holds up.
    EXPECT_GE(log.dropped(), kWritten - AccessLog::kQueuedLines - 1);
    EXPECT_LT(log.dropped(), kWritten);
    // With a close that waited for the output, the test would hang here.
    log.close();
    // The count rises only after the wait, so zero shows that `close` returned while the output
    // was still held up.
    EXPECT_EQ(*taken, 0u);
    release.set_value();
}

} // namespace
} // namespace korvane::plugins::webService::test
