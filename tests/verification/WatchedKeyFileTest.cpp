#include "verification/WatchedKeyFile.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VerificationFixtures.hpp"
#include "platform/Paths.hpp"
#include "support/TemporaryFolder.hpp"

namespace korvane::plugins::webService::test {
namespace {

using namespace std::chrono_literals;

// A table that records the text it was built from; "broken" cannot be built.
KeyTable buildFrom(const std::string& text) {
    if (text == "broken") {
        throw std::runtime_error("cannot build from that");
    }
    KeyTable table;
    table.inUse = "built from " + text;
    table.warnings.push_back("warning about " + text);
    return table;
}

class WatchedKeyFileTest : public testing::Test {
protected:
    // Replaces the file the way a downloader does: a temporary file renamed over it.
    void replace(const std::string& text) {
        korvane::test::replaceFile(folder.write(kNonAsciiFolder + "/keys.tmp", text), file);
    }
    std::string inUse() const { return keys.current()->inUse; }

    ScratchFolder folder;
    // In a folder whose name is not ASCII: log lines name it in UTF-8.
    std::filesystem::path file = folder.write(kNonAsciiFolder + "/keys", "one");
    WatchedKeyFile keys{"key set", buildFrom};
    Log log;
    const std::string named = "key set \"" + utf8Text(file) + "\"";
};

TEST_F(WatchedKeyFileTest, NewContentTakesEffectAndIsLogged) {
    keys.load(file);
    const auto first = keys.current();
    keys.startWatching(log.sink(), 10ms);
    // The keys in use are named at the start as well as at every change.
    EXPECT_EQ(log.waitFor(2),
              (std::vector<std::string>{"warning about one", named + " loaded, built from one"}));

    replace("two");
    auto lines = log.waitFor(4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "warning about two");
    EXPECT_EQ(lines[3], named + " reloaded, built from two");
    EXPECT_EQ(inUse(), "built from two");
    // A holder of the earlier table keeps it.
    EXPECT_EQ(first->inUse, "built from one");

    // Rewritten in place rather than renamed. The watcher may read the file while it is being
    // written and take that content first; it ends with the whole one.
    folder.write(kNonAsciiFolder + "/keys", "three");
    lines = log.waitForLine(named + " reloaded, built from three");
    EXPECT_EQ(lines.back(), named + " reloaded, built from three");
    EXPECT_EQ(inUse(), "built from three");
}

TEST_F(WatchedKeyFileTest, FailedReloadKeepsTheLastGoodTableAndSaysWhyOnce) {
    keys.load(file);
    keys.startWatching(log.sink(), 10ms);
    const KeySourceHealth& health = keys.health();
    EXPECT_EQ(health.source(), utf8Text(file));
    EXPECT_GT(health.lastLoad(), 0);
    replace("broken");
    auto lines = log.waitFor(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], named + " not reloaded, the keys in use stay: cannot build from that");
    EXPECT_EQ(inUse(), "built from one");

    std::filesystem::remove(file);
    lines = log.waitFor(4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[3].starts_with(named + " not reloaded, the keys in use stay: ")) << lines[3];
    EXPECT_EQ(inUse(), "built from one");

    replace("four");
    lines = log.waitFor(6);
    ASSERT_EQ(lines.size(), 6u) << "the failures are logged once each";
    EXPECT_EQ(lines[5], named + " reloaded, built from four");
    // And counted once each, by kind.
    EXPECT_EQ(health.failures(KeySourceHealth::Failure::keys), 1u);
    EXPECT_EQ(health.failures(KeySourceHealth::Failure::read), 1u);
}

// The first build of a new content finds no memory, and the log fails on a line: the watcher
// builds the content again at its next check and goes on following the file.
TEST_F(WatchedKeyFileTest, AShortageOfMemoryOrAFailingLogDoesNotEndTheWatching) {
    std::atomic<bool> shortOfMemory{true};
    WatchedKeyFile watched("key set", [&shortOfMemory](const std::string& text) {
        if (text == "two" && shortOfMemory.exchange(false)) {
            throw std::bad_alloc();
        }
        return buildFrom(text);
    });
    watched.load(file);
    watched.startWatching(
        [sink = log.sink()](const std::string& line) {
            if (line == "warning about two") {
                throw std::runtime_error("the log cannot be written");
            }
            sink(line);
        },
        10ms);
    replace("two");
    EXPECT_EQ(log.waitForLine(named + " reloaded, built from two").back(),
              named + " reloaded, built from two");
    replace("three");
    EXPECT_EQ(log.waitForLine(named + " reloaded, built from three").back(),
              named + " reloaded, built from three");
    EXPECT_EQ(watched.health().failures(KeySourceHealth::Failure::keys), 0U);
}

TEST_F(WatchedKeyFileTest, LoadFailureLeavesNoTable) {
    replace("broken");
    EXPECT_THROW(keys.load(file), std::runtime_error);
    EXPECT_EQ(keys.current(), nullptr);
    std::filesystem::remove(file);
    EXPECT_THROW(keys.load(file), std::system_error);
}

TEST_F(WatchedKeyFileTest, StopsWithoutWaitingForThePoll) {
    keys.load(file);
    // With a poll of one hour, a stop that waited for it would hang the test. Stopping twice is
    // allowed, and so is starting again afterwards.
    keys.startWatching(log.sink(), 1h);
    keys.stopWatching();
    keys.stopWatching();
    keys.startWatching(log.sink(), 1h);
    // The destructor stops it too.
}

} // namespace
} // namespace korvane::plugins::webService::test
