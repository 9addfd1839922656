/*
 * Converts qualities to names and back. parseQuality() compares against toBasicString(), so both
 * directions share one spelling.
 */
#include <korvane/data/quality.hpp>

namespace korvane::data {

template <> std::string_view toBasicString<char>(Quality quality) noexcept {
    switch (quality) {
    case Quality::good:
        return "good";
    case Quality::uncertain:
        return "uncertain";
    case Quality::bad:
        return "bad";
    }
    // Reached only by a value outside the enumerators; parseQuality() does not accept this word.
    return "invalid";
}

std::optional<Quality> parseQuality(std::string_view name) noexcept {
    for (Quality quality : {Quality::good, Quality::uncertain, Quality::bad})
        if (toBasicString<char>(quality) == name)
            return quality;
    return std::nullopt;
}

} // namespace korvane::data
