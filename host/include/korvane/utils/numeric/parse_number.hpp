#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace korvane::utils::numeric {

// Reads the whole of text as a decimal number, as std::from_chars does, and returns
// std::errc{} on success, std::errc::invalid_argument when text is not one number and
// std::errc::result_out_of_range when the number does not fit T.
//   double value;
//   if (parseNumber("21.5e-1", value) != std::errc{}) ...
// Floating-point text is [-]digits[.digits][(e|E)[+|-]digits] (at least one digit before or after
// the point), correctly rounded to the nearest value; out of range means beyond the largest finite
// value or a non-zero number that rounds to zero (a subnormal result is in range). These are the
// results of libstdc++'s std::from_chars; this parser gives them with every standard library,
// also with those that have no floating-point from_chars, and whatever the process's locale.
template <class T> std::errc parseNumber(std::string_view text, T& value) {
    if constexpr (std::is_integral_v<T>) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc{}) {
            return error;
        }
        return end == text.data() + text.size() ? std::errc{} : std::errc::invalid_argument;
    } else {
        static_assert(std::is_same_v<T, double> || std::is_same_v<T, float>,
                      "parseNumber takes integers, float and double");
        // The digits and a decimal exponent, without a decimal point, are read the same way by
        // strtod in every locale.
        std::string normal;
        std::size_t at = 0;
        if (at < text.size() && text[at] == '-') {
            normal += '-';
            ++at;
        }
        const auto digits = [&](bool keep) {
            const std::size_t begin = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
                if (keep) {
                    normal += text[at];
                }
                ++at;
            }
            return at - begin;
        };
        const std::size_t whole = digits(true);
        std::size_t fraction = 0;
        if (at < text.size() && text[at] == '.') {
            ++at;
            fraction = digits(true);
        }
        if (whole + fraction == 0) {
            return std::errc::invalid_argument;
        }
        const bool zero = normal.find_first_not_of("-0") == std::string::npos;
        // The exponent saturates far beyond any double's range, so that a huge one still
        // overflows or underflows instead of wrapping.
        constexpr std::int64_t kSaturated = 1'000'000'000;
        std::int64_t exponent = 0;
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
            ++at;
            const bool negative = at < text.size() && text[at] == '-';
            if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
                ++at;
            }
            const std::size_t begin = at;
            for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
                if (exponent < kSaturated) {
                    exponent = exponent * 10 + (text[at] - '0');
                }
            }
            if (at == begin) {
                return std::errc::invalid_argument;
            }
            if (negative) {
                exponent = -exponent;
            }
        }
        if (at != text.size()) {
            return std::errc::invalid_argument;
        }
        exponent -= static_cast<std::int64_t>(fraction);
        normal += 'e';
        normal += std::to_string(exponent);

        char* end = nullptr;
        const T number = [&] {
            if constexpr (std::is_same_v<T, float>) {
                return std::strtof(normal.c_str(), &end);
            } else {
                return std::strtod(normal.c_str(), &end);
            }
        }();
        if (end != normal.c_str() + normal.size()) {
            return std::errc::invalid_argument;
        }
        if (std::isinf(number) || (number == 0 && !zero)) {
            return std::errc::result_out_of_range;
        }
        value = number;
        return std::errc{};
    }
}

} // namespace korvane::utils::numeric
