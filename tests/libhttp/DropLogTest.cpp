/*
 * Calls record() and flush() directly, with a callback that collects the lines, so the test ends
 * an interval itself instead of waiting for one.
 */
#include "libhttp/DropLog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::libhttp {
namespace {

using ::testing::ElementsAre;

TEST(DropLog, LogsTheFirstDropOfAKindAtOnceAndCountsTheRestPerInterval) {
    std::vector<std::string> lines;
    DropLog drops([&](const std::string& line) { lines.push_back(line); });

    for (int i = 0; i < 1000; ++i) {
        drops.record(Drop::handshakeFailed, "unexpected eof while reading");
    }
    drops.record(Drop::headTimedOut, "");
    EXPECT_THAT(lines, ElementsAre("TLS handshake failed: unexpected eof while reading",
                                   "request head not received in time"));

    lines.clear();
    drops.flush();
    // Of 1000 failures one was logged at once, which leaves 999. The single head timeout had no
    // repeats and gets no line.
    EXPECT_THAT(lines, ElementsAre("TLS handshake failed: 999 more times in the last 10 s"));

    // A new interval starts afresh.
    lines.clear();
    drops.flush();
    drops.record(Drop::handshakeFailed, "wrong version number");
    EXPECT_THAT(lines, ElementsAre("TLS handshake failed: wrong version number"));
}

} // namespace
} // namespace korvane::libhttp
