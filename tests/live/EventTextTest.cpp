/*
 * Runs appendEvent over a table of events and compares the whole string, which pins field order,
 * spacing and the closing blank line.
 */
#include "live/EventText.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace korvane::plugins::webService::test {
namespace {

TEST(EventTextTest, EventsAreFieldLinesEndedByABlankLine) {
    const struct {
        std::string type;
        std::uint64_t id;
        // CR LF counts as one break, and a break at the very end still opens a data line:
        // "a\n\nb\n" gives a, empty, b, empty.
        std::string data;
        // With nullopt the event has no retry line at all.
        std::optional<std::chrono::milliseconds> retry;
        std::string text;
    } cases[] = {
        {"snapshot", 1, R"({"value":1})", std::chrono::milliseconds(3000),
         "event: snapshot\nid: 1\nretry: 3000\ndata: {\"value\":1}\n\n"},
        {"change", 12, R"({"a":{"value":2}})", std::nullopt,
         "event: change\nid: 12\ndata: {\"a\":{\"value\":2}}\n\n"},
        // Every kind of line break starts a data line of its own, so none ends the event early.
        {"change", 2, "a\nb\rc\r\nd", std::nullopt,
         "event: change\nid: 2\ndata: a\ndata: b\ndata: c\ndata: d\n\n"},
        {"change", 3, "a\n\nb\n", std::nullopt,
         "event: change\nid: 3\ndata: a\ndata: \ndata: b\ndata: \n\n"},
    };
    for (const auto& [type, id, data, retry, text] : cases) {
        SCOPED_TRACE(data);
        // Not empty, so that overwriting the string instead of appending to it would fail.
        std::string out = "before\n";
        appendEvent(out, type, id, data, retry);
        EXPECT_EQ(out, "before\n" + text);
    }
}

} // namespace
} // namespace korvane::plugins::webService::test
