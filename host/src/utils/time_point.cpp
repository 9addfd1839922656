/*
 * Converts ticks of 100 nanoseconds, counted from the start of 1970 in UTC, to text such as
 * "2024-05-01T12:30:00.5+02:00" and back. Formatting splits the ticks into a day and a tick of the
 * day, shifts both by the offset and writes each field at a moving output pointer. Parsing moves
 * one position through the text, and each helper advances it past what it has read. The fields are
 * then checked and joined in 128-bit arithmetic. A bad offset makes formatting throw, while
 * parsing answers bad text with an empty result.
 */
#include <korvane/utils/core/time_point.hpp>

#include <limits>
#include <stdexcept>

namespace korvane::utils::core {

namespace {

using namespace std::chrono;

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr std::int64_t kTicksPerDay = 24 * 60 * kTicksPerMinute;

// Fills the field from its right end, so 7 in width 2 becomes "07". The value must not be negative
// and must fit the width, as higher digits are dropped silently. Returns the position after the
// field.
char* writeDigits(char* out, std::int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

// Reads exactly width digits at text[pos].
bool readDigits(std::string_view text, std::size_t& pos, int width, int& value) {
    // One length check covers the whole loop. When a character is no digit, pos has already moved
    // past it, so a caller must give up on false rather than try another reading from there.
    if (pos + static_cast<std::size_t>(width) > text.size())
        return false;
    value = 0;
    for (int i = 0; i < width; ++i) {
        const char c = text[pos++];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// Unlike readDigits, leaves pos where it was when the character does not match.
bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

} // namespace

// Writes no terminating null. The longest text has 35 characters: a signed five-digit year, seven
// fraction digits and a numeric offset.
std::size_t formatTimePoint(char* buffer, TimePoint time, std::chrono::minutes utcOffset) {
    if (utcOffset <= -hours(24) || utcOffset >= hours(24))
        throw std::out_of_range("UTC offset must lie within 24 hours");
    // Split before adding the offset, so that the extremes of the tick range cannot overflow.
    const std::int64_t ticks = time.time_since_epoch().count();
    std::int64_t day = ticks / kTicksPerDay;
    std::int64_t tickOfDay = ticks % kTicksPerDay;
    // Division rounds towards zero, so tick -1 gives day 0 and tick of day -1. This turns it into
    // day -1 and the last tick of that day, 1969-12-31T23:59:59.9999999.
    if (tickOfDay < 0) {
        tickOfDay += kTicksPerDay;
        --day;
    }
    tickOfDay += utcOffset.count() * kTicksPerMinute;
    // The offset is shorter than a day, so one step either way is enough: 23:30 with an offset of
    // 60 minutes becomes 24:30, then 00:30 on the next day.
    if (tickOfDay < 0) {
        tickOfDay += kTicksPerDay;
        --day;
    } else if (tickOfDay >= kTicksPerDay) {
        tickOfDay -= kTicksPerDay;
        ++day;
    }
    const year_month_day date{sys_days{days{day}}};
    char* out = buffer;
    const int year = static_cast<int>(date.year());
    // Years outside 0 to 9999 carry a sign, which tells the parser that a fifth digit may follow.
    if (year < 0) {
        *out++ = '-';
        out = writeDigits(out, -year, -year > 9999 ? 5 : 4);
    } else if (year > 9999) {
        *out++ = '+';
        out = writeDigits(out, year, 5);
    } else {
        out = writeDigits(out, year, 4);
    }
    *out++ = '-';
    out = writeDigits(out, static_cast<unsigned>(date.month()), 2);
    *out++ = '-';
    out = writeDigits(out, static_cast<unsigned>(date.day()), 2);
    *out++ = 'T';
    out = writeDigits(out, tickOfDay / (60 * kTicksPerMinute), 2);
    *out++ = ':';
    out = writeDigits(out, tickOfDay / kTicksPerMinute % 60, 2);
    *out++ = ':';
    out = writeDigits(out, tickOfDay / kTicksPerSecond % 60, 2);
    std::int64_t fraction = tickOfDay % kTicksPerSecond;
    if (fraction != 0) {
        // Each trailing zero removed also narrows the field, which keeps the leading zeros right:
        // 500 ticks become 5 in width 5, written ".00005".
        int width = 7;
        while (fraction % 10 == 0) {
            fraction /= 10;
            --width;
        }
        *out++ = '.';
        out = writeDigits(out, fraction, width);
    }
    const std::int64_t offset = utcOffset.count();
    if (offset == 0) {
        *out++ = 'Z';
    } else {
        *out++ = offset < 0 ? '-' : '+';
        // writeDigits takes no negative values, so the sign is written apart: -90 minutes become
        // "-01:30".
        const std::int64_t magnitude = offset < 0 ? -offset : offset;
        out = writeDigits(out, magnitude / 60, 2);
        *out++ = ':';
        out = writeDigits(out, magnitude % 60, 2);
    }
    return static_cast<std::size_t>(out - buffer);
}

// Seconds and their fraction may be left out, but "Z" or a numeric offset is required, since local
// time alone names no instant.
std::optional<TimePoint> parseTimePoint(std::string_view text) noexcept {
    std::size_t pos = 0;
    int sign = 1;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        sign = text[0] == '-' ? -1 : 1;
        ++pos;
    }
    // Four year digits, or five with a sign.
    const std::size_t yearDigits =
        pos == 1 && text.size() > 5 && text[5] >= '0' && text[5] <= '9' ? 5 : 4;
    // Only second needs a start value, because it is the one field the text may omit.
    int year, month, day, hour, minute, second = 0;
    if (!readDigits(text, pos, static_cast<int>(yearDigits), year) || !expect(text, pos, '-') ||
        !readDigits(text, pos, 2, month) || !expect(text, pos, '-') ||
        !readDigits(text, pos, 2, day))
        return std::nullopt;
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' '))
        return std::nullopt;
    ++pos;
    if (!readDigits(text, pos, 2, hour) || !expect(text, pos, ':') ||
        !readDigits(text, pos, 2, minute))
        return std::nullopt;
    std::int64_t fraction = 0;
    if (pos < text.size() && text[pos] == ':') {
        ++pos;
        if (!readDigits(text, pos, 2, second))
            return std::nullopt;
        if (pos < text.size() && text[pos] == '.') {
            ++pos;
            int digits = 0;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                // Digits beyond the tick resolution are dropped.
                if (digits < 7)
                    fraction = fraction * 10 + (text[pos] - '0');
                ++digits;
                ++pos;
            }
            if (digits == 0)
                return std::nullopt;
            // Scales a short fraction up to ticks: ".5" is read as 5 and multiplied by ten six
            // times, giving 5'000'000.
            for (int i = digits; i < 7; ++i)
                fraction *= 10;
        }
    }
    std::int64_t offsetMinutes = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int offsetSign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int offsetHour, offsetMinute;
        if (!readDigits(text, pos, 2, offsetHour) || !expect(text, pos, ':') ||
            !readDigits(text, pos, 2, offsetMinute) || offsetHour > 23 || offsetMinute > 59)
            return std::nullopt;
        // Minutes ahead of UTC, so they are subtracted below: 12:00+02:00 is 10:00 UTC.
        offsetMinutes = offsetSign * (offsetHour * 60 + offsetMinute);
    } else {
        return std::nullopt;
    }
    // Text left over after the offset is refused, as are hour 24 and a leap second written as 60.
    if (pos != text.size() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const year_month_day date{std::chrono::year{sign * year}, std::chrono::month{unsigned(month)},
                              std::chrono::day{unsigned(day)}};
    // Catches what the digit checks let through, such as month 13 or 30 February.
    if (!date.ok())
        return std::nullopt;
    // Local midnight may lie just outside the tick range while the time itself lies inside.
    const __int128 ticks =
        static_cast<__int128>(sys_days{date}.time_since_epoch().count()) * kTicksPerDay +
        (hour * 60 + minute) * kTicksPerMinute + second * kTicksPerSecond + fraction -
        offsetMinutes * kTicksPerMinute;
    if (ticks < std::numeric_limits<std::int64_t>::min() ||
        ticks > std::numeric_limits<std::int64_t>::max())
        return std::nullopt;
    return TimePoint{TimeTicks{static_cast<std::int64_t>(ticks)}};
}

} // namespace korvane::utils::core
