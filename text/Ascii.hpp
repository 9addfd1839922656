#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::text {

// ASCII rules of the protocol texts (header names, scheme words, percent-encoding), which hold
// whatever the locale.

// The value of a hexadecimal digit in either letter case, or -1 for any other character.
inline int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

inline bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The ASCII letter in lower case; any other character as it is.
inline char toLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// The text with its ASCII letters in lower case.
inline std::string toLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        c = toLower(c);
    }
    return lower;
}

// Whether two texts are equal when ASCII letters are compared without regard to case.
inline bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return toLower(x) == toLower(y);
           });
}

inline bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// Calls `visit` with each element of a comma-separated header value (RFC 9110, section 5.6.1),
// spaces and tabs around it removed, empty ones included, until it returns true; returns
// whether one did.
//
//     anyListElement("close, Upgrade", [](std::string_view e) { return e == "Upgrade"; });
template <typename Visit> bool anyListElement(std::string_view list, Visit visit) {
    for (;;) {
        const std::size_t comma = list.find(',');
        std::string_view element = list.substr(0, comma);
        element.remove_prefix(std::min(element.find_first_not_of(" \t"), element.size()));
        element = element.substr(0, element.find_last_not_of(" \t") + 1);
        if (visit(element)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            return false;
        }
        list.remove_prefix(comma + 1);
    }
}

} // namespace korvane::text
