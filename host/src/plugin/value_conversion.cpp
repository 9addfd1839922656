/*
 * Converts a variant to the exact type an element declares, for initial values and for writes
 * alike. convertValue() picks a helper by target type, and the helper inspects what the variant
 * holds. Errors tell apart a wrong kind of value, a number out of range and a text that cannot be
 * parsed. The output is assigned only on success, so a caller's variant keeps its content after an
 * error.
 */
#include <korvane/model/generic_element.hpp>
#include <korvane/utils/string/utf.hpp>

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

namespace korvane::model {

namespace {

using data::Error;
using data::Variant;

// std::is_integral also holds for bool, so it is excluded here; otherwise true would convert to 1.
template <class T> constexpr bool isInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T> constexpr bool isNumber = isInteger<T> || std::is_floating_point_v<T>;

// Integers take integers within their range and floating-point numbers without a fraction.
template <class Target> std::error_code toInteger(const Variant& value, Variant& out) {
    return std::visit(
        [&out](const auto& source) -> std::error_code {
            using Source = std::decay_t<decltype(source)>;
            if constexpr (isInteger<Source>) {
                // in_range compares correctly across signedness: -1 is refused for uint64, where a
                // plain comparison would first turn it into a huge positive number.
                if (!std::in_range<Target>(source))
                    return Error::outOfRange;
                out = static_cast<Target>(source);
                return {};
            } else if constexpr (std::is_floating_point_v<Source>) {
                // NaN and infinities are refused first, since neither has an integer value to cast
                // to.
                if (!std::isfinite(source))
                    return Error::outOfRange;
                // 3.0 passes and 2.5 is refused as the wrong type, not rounded.
                if (std::trunc(source) != source)
                    return Error::wrongType;
                // The range [lowest, limit) with bounds that are powers of two (or zero), so
                // exact as doubles, unlike the largest value itself.
                constexpr double lowest = static_cast<double>(std::numeric_limits<Target>::min());
                // For int32, max / 2 + 1 is 1073741824 and twice that is 2147483648, the first
                // value too large. Halving first avoids overflow of the integer type.
                constexpr double limit =
                    2.0 * static_cast<double>(std::numeric_limits<Target>::max() / 2 + 1);
                // Must precede the cast, because converting an out-of-range floating-point number
                // to an integer is undefined behaviour.
                if (static_cast<double>(source) < lowest || static_cast<double>(source) >= limit)
                    return Error::outOfRange;
                out = static_cast<Target>(source);
                return {};
            } else {
                return Error::wrongType;
            }
        },
        value);
}

template <class Target> std::error_code toFloatingPoint(const Variant& value, Variant& out) {
    return std::visit(
        [&out](const auto& source) -> std::error_code {
            using Source = std::decay_t<decltype(source)>;
            if constexpr (isNumber<Source>) {
                // Only double to float needs the check: 1e39 exceeds the largest float and is
                // refused. NaN and infinities pass, as float can represent them.
                if constexpr (std::is_floating_point_v<Source> && sizeof(Target) < sizeof(Source))
                    if (std::isfinite(source) &&
                        std::fabs(source) > std::numeric_limits<Target>::max())
                        return Error::outOfRange;
                // Precision may be lost silently: the integer 16777217 becomes 16777216 as a
                // float.
                out = static_cast<Target>(source);
                return {};
            } else {
                return Error::wrongType;
            }
        },
        value);
}

// The bytes of a written text; nothing for values that are not UTF-8 texts.
std::optional<std::string_view> textOf(const Variant& value) {
    // The view points into the variant, so it is valid only while value is alive and unchanged.
    if (const auto* text = std::get_if<std::string>(&value))
        return *text;
    if (const auto* text = std::get_if<std::u8string>(&value))
        return std::string_view(reinterpret_cast<const char*>(text->data()), text->size());
    return std::nullopt;
}

// Steps through whole sequences, taking the length from the lead byte. Lead bytes C0 and C1 are
// refused because they could only start overlong forms. An empty text is valid.
bool isValidUtf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        // Bounds for the second byte, narrowed for four lead bytes: E0 and F0 exclude overlong
        // forms, ED excludes surrogates (ED A0 80 would be U+D800), and F4 excludes code points
        // above U+10FFFF.
        unsigned char lower = 0x80, upper = 0xBF;
        if (byte < 0x80)
            length = 1;
        else if (byte >= 0xC2 && byte <= 0xDF)
            length = 2;
        else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3;
            lower = byte == 0xE0 ? 0xA0 : 0x80;
            upper = byte == 0xED ? 0x9F : 0xBF;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4;
            lower = byte == 0xF0 ? 0x90 : 0x80;
            upper = byte == 0xF4 ? 0x8F : 0xBF;
        } else
            return false;
        // Refuses a sequence cut off at the end, and keeps the loop below inside the text: E2 82
        // needs three bytes but has two.
        if (text.size() - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < (k == 1 ? lower : 0x80) || next > (k == 1 ? upper : 0xBF))
                return false;
        }
        i += length;
    }
    return true;
}

// Strings of wider code units are converted from UTF-8; a text that is not UTF-8 is refused.
template <class String> std::error_code toString(const Variant& value, Variant& out) {
    // A value already of the target type is copied without checking its encoding.
    if (const auto* same = std::get_if<String>(&value)) {
        out = *same;
        return {};
    }
    const std::optional<std::string_view> text = textOf(value);
    if (!text)
        return Error::wrongType;
    using Unit = typename String::value_type;
    if constexpr (std::is_same_v<String, std::string>) {
        out = std::string(*text);
    } else {
        // Checked up front, so the decoder below sees only well-formed sequences.
        if (!isValidUtf8(*text))
            return Error::invalidText;
        if constexpr (sizeof(Unit) == 1) {
            out = String(text->begin(), text->end());
        } else {
            // The encoder is chosen by unit size, so wstring becomes UTF-16 on Windows and UTF-32
            // where wchar_t has four bytes.
            utils::string::detail::Decoder<1> decoder;
            utils::string::detail::Encoder<sizeof(Unit)> encoder;
            String result;
            for (char unit : *text) {
                // The cast matters where char is signed, as bytes from 0x80 up would otherwise be
                // negative.
                decoder.handleCodeUnit(static_cast<unsigned char>(unit), encoder);
                // One character may give several units: a four-byte UTF-8 sequence becomes two
                // UTF-16 units.
                for (auto c : encoder.take())
                    result.push_back(static_cast<Unit>(c));
            }
            out = std::move(result);
        }
    }
    return {};
}

// Times, UUIDs and qualities take their own type or their text form.
template <class Target, class Parse>
std::error_code fromText(const Variant& value, Variant& out, Parse parse) {
    if (const auto* same = std::get_if<Target>(&value)) {
        out = *same;
        return {};
    }
    const std::optional<std::string_view> text = textOf(value);
    if (!text)
        return Error::wrongType;
    // Only a text gets this far, so a failed parse is invalidText, while a number was already
    // refused as wrongType.
    const std::optional<Target> parsed = parse(*text);
    if (!parsed)
        return Error::invalidText;
    out = *parsed;
    return {};
}

} // namespace

std::error_code convertValue(ValueType type, const Variant& value, Variant& out) {
    switch (type) {
    case ValueType::boolean:
        // Booleans have no conversions: neither the number 1 nor the text "true" is accepted.
        if (!std::holds_alternative<bool>(value))
            return Error::wrongType;
        out = value;
        return {};
    case ValueType::int32:
        return toInteger<std::int32_t>(value, out);
    case ValueType::int64:
        return toInteger<std::int64_t>(value, out);
    case ValueType::uint64:
        return toInteger<std::uint64_t>(value, out);
    case ValueType::float32:
        return toFloatingPoint<float>(value, out);
    case ValueType::float64:
        return toFloatingPoint<double>(value, out);
    case ValueType::string:
        return toString<std::string>(value, out);
    case ValueType::u8string:
        return toString<std::u8string>(value, out);
    case ValueType::u16string:
        return toString<std::u16string>(value, out);
    case ValueType::u32string:
        return toString<std::u32string>(value, out);
    case ValueType::wstring:
        return toString<std::wstring>(value, out);
    case ValueType::time:
        return fromText<utils::core::TimePoint>(value, out, utils::core::parseTimePoint);
    case ValueType::uuid:
        return fromText<utils::core::Uuid>(value, out, utils::core::Uuid::parse);
    case ValueType::quality:
        return fromText<data::Quality>(value, out, data::parseQuality);
    }
    return Error::wrongType;
}

} // namespace korvane::model
