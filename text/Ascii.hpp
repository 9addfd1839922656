#pragma once

#include <algorithm>
#include <string_view>

namespace korvane::plugins::webService {

// ASCII rules of the protocol texts (header names, scheme words, percent-encoding), which hold
// whatever the locale.

// Whether two texts are equal when ASCII letters are compared without regard to case.
inline bool equalIgnoringCase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [&lower](char x, char y) { return lower(x) == lower(y); });
}

} // namespace korvane::plugins::webService
