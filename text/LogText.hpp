#pragma once

#include <string>
#include <string_view>

namespace korvane::text {

// Log lines hold texts that come from outside (a provider's key IDs and addresses, a client's
// values): each is written so that it can neither end the line nor end its quotes early, so one
// message is always one line and a quoted text always ends where it seems to.
//
//     log("key set " + quotedForLog(address) + " fetched");   // key set "https://…" fetched
//     write(escapedForLog(line) + '\n');                      // the last step before the log

namespace detail {

// Appends c as an escape when it is a control character (or a quote or backslash with
// `quoting`); returns false when c stands as it is.
inline bool appendEscaped(std::string& out, char c, bool quoting) {
    constexpr char kHex[] = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
    case '\n':
        out += "\\n";
        return true;
    case '\r':
        out += "\\r";
        return true;
    case '\t':
        out += "\\t";
        return true;
    case '"':
    case '\\':
        if (!quoting) {
            return false;
        }
        out += '\\';
        out += c;
        return true;
    default:
        if (byte >= 0x20 && byte != 0x7f) {
            return false;
        }
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
        return true;
    }
}

} // namespace detail

// The text in double quotes, with quotes, backslashes and control characters escaped as in C
// ("\"", "\\", "\n", "\x1b"); other bytes, UTF-8 included, stay as they are.
inline std::string quotedForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        if (!detail::appendEscaped(out, c, true)) {
            out += c;
        }
    }
    out += '"';
    return out;
}

// A whole log line with its control characters escaped, so that nothing in it starts another.
inline std::string escapedForLog(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (const char c : line) {
        if (!detail::appendEscaped(out, c, false)) {
            out += c;
        }
    }
    return out;
}

} // namespace korvane::text
