#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane::utils::core {

// A UUID as 16 bytes in the order of its canonical text, e.g.
//   constexpr Uuid id{"367774a9-8ab2-4db1-bdf7-5b547a653288"};
//   std::string text = id.toString();
class Uuid {
public:
    static constexpr std::size_t kTextLength = 36;
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil UUID.
    constexpr Uuid() noexcept = default;
    constexpr explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}
    // Canonical text (hex digits in either case); anything else throws std::invalid_argument,
    // which makes a bad literal a compile error in a constant expression.
    constexpr explicit Uuid(std::string_view text) : bytes_(parseOrThrow(text)) {}

    // The UUID of a canonical text, or nothing when the text is not one.
    static constexpr std::optional<Uuid> parse(std::string_view text) noexcept {
        Bytes bytes{};
        if (!parseInto(text, bytes))
            return std::nullopt;
        return Uuid{bytes};
    }

    constexpr const Bytes& bytes() const noexcept { return bytes_; }
    constexpr bool isNil() const noexcept { return *this == Uuid{}; }

    // Writes the canonical lower-case text (kTextLength characters, no terminator).
    char* format(char* buffer) const noexcept;
    std::string toString() const;

    friend constexpr bool operator==(const Uuid&, const Uuid&) noexcept = default;
    // Byte by byte, as a defaulted comparison would: libc++ 16 has no <=> for std::array.
    friend constexpr std::strong_ordering operator<=>(const Uuid& a, const Uuid& b) noexcept {
        for (std::size_t i = 0; i < a.bytes_.size(); ++i) {
            if (a.bytes_[i] != b.bytes_[i])
                return a.bytes_[i] <=> b.bytes_[i];
        }
        return std::strong_ordering::equal;
    }

private:
    static constexpr int hexValue(char c) noexcept {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    static constexpr bool parseInto(std::string_view text, Bytes& bytes) noexcept {
        if (text.size() != kTextLength)
            return false;
        std::size_t pos = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
                if (text[pos] != '-')
                    return false;
                ++pos;
            }
            const int high = hexValue(text[pos]);
            const int low = hexValue(text[pos + 1]);
            if (high < 0 || low < 0)
                return false;
            bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
            pos += 2;
        }
        return true;
    }

    static constexpr Bytes parseOrThrow(std::string_view text) {
        Bytes bytes{};
        if (!parseInto(text, bytes))
            throw std::invalid_argument("invalid UUID text");
        return bytes;
    }

    Bytes bytes_{};
};

} // namespace korvane::utils::core
