// The text of a live value stream (the event stream format of the HTML standard): each event is
// its field lines ("event:", "id:", "retry:", one "data:" line per line of its data) ended by a
// blank line; a line that starts with a colon is a comment, which clients ignore.
//
//     std::string text;
//     appendEvent(text, "change", 2, R"({"value":1})");
//     // "event: change\nid: 2\ndata: {\"value\":1}\n\n"
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::plugins::webService {

// The comment a stream sends when it has sent nothing for a heartbeat.
inline constexpr std::string_view kHeartbeatText = ":\n";

// Appends one event. A line break in `data` (CR, LF or CR LF) starts another "data:" line, so
// that a client joins the lines back into the same text; JSON has none, but text that did would
// otherwise end the event early.
void appendEvent(std::string& out, std::string_view type, std::uint64_t id, std::string_view data,
                 std::optional<std::chrono::milliseconds> retry = std::nullopt);

} // namespace korvane::plugins::webService
