/*
 * Builds an event's text by appending to the caller's string, splitting the data at its line
 * breaks; empty data still yields one "data: " line.
 */
#include "live/EventText.hpp"

namespace korvane::plugins::webService {

void appendEvent(std::string& out, std::string_view type, std::uint64_t id, std::string_view data,
                 std::optional<std::chrono::milliseconds> retry) {
    out.append("event: ").append(type).append("\nid: ").append(std::to_string(id)).append("\n");
    if (retry)
        out.append("retry: ").append(std::to_string(retry->count())).append("\n");
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = data.find_first_of("\r\n", start);
        out.append("data: ").append(data.substr(start, end - start)).append("\n");
        if (end == std::string_view::npos)
            break;
        // Steps over CR LF as one break: in "a\r\nb" the break is at 1, so the next line starts at
        // 3.
        start = end + (data.substr(end, 2) == "\r\n" ? 2 : 1);
    }
    out.append("\n");
}

} // namespace korvane::plugins::webService
