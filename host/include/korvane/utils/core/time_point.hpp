#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ratio>
#include <string_view>

namespace korvane::utils::core {

// The host's clock reading: 100-nanosecond ticks since 1970-01-01 00:00 UTC.
using TimeTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, TimeTicks>;

// Longest text formatTimePoint writes, e.g. "-27258-04-19T21:11:54.5224192+23:59".
inline constexpr std::size_t kMaxTimePointTextLength = 40;

// ISO 8601 text of a time point as local time at the given UTC offset, e.g.
// "2024-03-01T12:30:05.25+01:00"; offset 0 ends in "Z". The fraction has up to seven digits
// and is left out when zero; years outside 0000..9999 carry a sign. Returns the length.
std::size_t formatTimePoint(char* buffer, TimePoint time, std::chrono::minutes utcOffset);

// Reads the ISO 8601 forms that formatTimePoint writes ("T" or "t" or a blank between date
// and time, seconds and fraction optional, "Z" or "+hh:mm"/"-hh:mm" required). Nothing when the
// text is not such a time or lies outside the range of TimePoint.
std::optional<TimePoint> parseTimePoint(std::string_view text) noexcept;

} // namespace korvane::utils::core
