/*
 * Checks and escapes configured text before it enters a challenge line. Both checks go byte by
 * byte through the same ASCII test and stop at the first offence; the token check also refuses the
 * characters that would need quoting or escaping.
 */
#include "auth/TextRules.hpp"

namespace korvane::plugins::webService {

namespace {

// Reason for a byte that no challenge text may hold, or nothing.
std::optional<std::string> checkPrintableAscii(unsigned char byte) {
    // Leaves 32 to 126, so a tab (9) is refused while a blank (32) passes.
    if (byte < 32 || byte == 127) {
        return "control characters and are not allowed";
    }
    if (byte >= 128) {
        return "non-ASCII characters and are not allowed";
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> validateQuotedText(std::string_view text) {
    for (const char c : text) {
        // The cast matters where char is signed: byte 0xC3 would arrive as -61 and be reported as
        // a control character instead of as non-ASCII (195).
        if (auto reason = checkPrintableAscii(static_cast<unsigned char>(c))) {
            return reason;
        }
    }
    return std::nullopt;
}

std::optional<std::string> validateTokenText(std::string_view text) {
    for (const char c : text) {
        if (auto reason = checkPrintableAscii(static_cast<unsigned char>(c))) {
            return reason;
        }
        switch (c) {
        case ' ':
            return "space character (\" \") is not allowed";
        case '"':
            return "quote charracter (\"\"\") is not allowed";
        case '\\':
            return "backshlash character (\"\\\") is not allowed";
        default:
            break;
        }
    }
    return std::nullopt;
}

std::string escapeQuotedText(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        // Turns a"b into a\"b. Text must pass through only once, since a second pass would escape
        // the added backslashes too.
        if (c == '\\' || c == '"') {
            escaped.push_back('\\');
        }
        escaped.push_back(c);
    }
    return escaped;
}

} // namespace korvane::plugins::webService
