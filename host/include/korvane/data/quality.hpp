#pragma once

#include <optional>
#include <string_view>

namespace korvane::data {

// How far a value can be trusted.
enum class Quality { good, uncertain, bad };

// The quality's name: "good", "uncertain" or "bad".
template <class Char> std::basic_string_view<Char> toBasicString(Quality quality) noexcept;

template <> std::string_view toBasicString<char>(Quality quality) noexcept;

// The quality a name stands for, or nothing when the text is not one of the names.
std::optional<Quality> parseQuality(std::string_view name) noexcept;

} // namespace korvane::data
