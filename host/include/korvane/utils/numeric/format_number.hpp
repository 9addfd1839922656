#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace korvane::utils::numeric::detail {

// Buffer sizes that always suffice for formatNumber.
template <class T>
inline constexpr std::size_t kMaxFormattedLength = std::is_same_v<T, float>    ? 16
                                                   : std::is_same_v<T, double> ? 32
                                                                               : 24;

// Writes the decimal text of value into buffer (no terminator) and returns its length.
// Floating-point values get the shortest text that reads back to the same value (e.g. 0.1,
// 1e+100, -0); infinities and NaN come out as "inf", "-inf" and "nan". No heap allocation.
//   char text[kMaxFormattedLength<double>];
//   std::string_view token(text, formatNumber<char>(text, 21.5));
template <class C, class T> std::size_t formatNumber(C* buffer, T value) noexcept {
    static_assert(std::is_same_v<C, char>, "numbers are formatted as narrow text");
    static_assert(std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                      std::is_same_v<T, float> || std::is_same_v<T, double>,
                  "formatNumber takes 64-bit integers, float and double");
    const auto result = std::to_chars(buffer, buffer + kMaxFormattedLength<T>, value);
    return static_cast<std::size_t>(result.ptr - buffer);
}

} // namespace korvane::utils::numeric::detail

namespace korvane::utils::numeric {

// The same formatter for users of the library: the JSON encoder's numbers and every other
// decimal text (such as a Content-Length) come from this one function.
using detail::formatNumber;
using detail::kMaxFormattedLength;

} // namespace korvane::utils::numeric
