/*
 * Turns bytes into base64 text and back, with one shared helper per direction. The public
 * functions pick the alphabet, or its reverse table, and say whether fill is written or a
 * canonical spelling is demanded. The reverse tables are computed from the alphabets at compile
 * time, so both directions agree. Bad input ends in a std::runtime_error and no partial result is
 * returned.
 */
#include "jwt/Base64.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

namespace jwt::base64 {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> reverse(std::string_view alphabet) {
    std::array<std::uint8_t, 256> table{};
    table.fill(kInvalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        // The cast keeps the index within 0 to 255 where char is signed; a byte of 0x80 or above
        // would otherwise index below the table.
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr auto kStandardReverse = reverse(kStandard);
constexpr auto kUrlReverse = reverse(kUrl);

std::string encodeWith(std::string_view bytes, std::string_view alphabet, bool fill) {
    std::string out;
    // Rounds up to whole groups, so 4 bytes reserve 8 characters; without fill this is an upper
    // bound.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                                static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left, padded with zero bits on the right. The single byte 0x4D
        // gives the indices 19 and 16, hence "TQ", followed by "==" when fill is wanted.
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) {
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        if (rest == 2) {
            out += alphabet[n >> 6 & 63];
        }
        if (fill) {
            out.append(3 - rest, '=');
        }
    }
    return out;
}

[[noreturn]] void incorrectSize() {
    throw std::runtime_error("Invalid input: incorrect total size");
}

// Decodes text without fill; its length modulo 4 is never 1. Tokens are decoded on every
// request, so whole groups of four are decoded straight into the sized result. With
// `canonical`, the unused bits of the last character must be zero, so that the bytes have one
// spelling only.
std::string decodeWith(std::string_view text, const std::array<std::uint8_t, 256>& table,
                       bool canonical) {
    const std::size_t rest = text.size() % 4;
    const std::size_t groups = text.size() / 4;
    // A tail of 2 characters yields 1 byte and one of 3 yields 2. A tail of 1 adds nothing here
    // and is refused below.
    std::string out(groups * 3 + (rest == 0 ? 0 : rest - 1), '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // Collects the bits of every looked-up value, so that the loops need no branch per character;
    // one test after them finds any invalid one.
    std::uint8_t invalid = 0;
    for (std::size_t g = 0; g < groups; ++g, in += 4, o += 3) {
        const std::uint8_t a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
        invalid |= a | b | c | d;
        const std::uint32_t n = (a & 63u) << 18 | (b & 63u) << 12 | (c & 63u) << 6 | (d & 63u);
        o[0] = static_cast<unsigned char>(n >> 16);
        o[1] = static_cast<unsigned char>(n >> 8);
        o[2] = static_cast<unsigned char>(n);
    }
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < rest; ++i) {
        const std::uint8_t v = table[in[i]];
        invalid |= v;
        n = n << 6 | (v & 63u);
    }
    // Every valid character maps below 64; kInvalid has the high bits set.
    if (invalid & 0xc0) {
        throw std::runtime_error("Invalid input: not within alphabet");
    }
    // Six bits cannot make a byte. Testing this after the alphabet means that a bad character is
    // the error reported when both apply.
    if (rest == 1) {
        incorrectSize();
    }
    // Two characters carry 12 bits for 8, three carry 18 for 16, leaving 4 or 2 unused. "TR" gives
    // n = 0x4D1, whose low bits are 1: refused if canonical, otherwise decoded to 0x4D just like
    // "TQ".
    const std::uint32_t unusedBits = rest == 2 ? 0xfu : rest == 3 ? 0x3u : 0u;
    if (canonical && (n & unusedBits) != 0) {
        throw std::runtime_error("Invalid input: unused bits not zero");
    }
    if (rest == 2) {
        o[0] = static_cast<unsigned char>(n >> 4);
    } else if (rest == 3) {
        o[0] = static_cast<unsigned char>(n >> 10);
        o[1] = static_cast<unsigned char>(n >> 2);
    }
    return out;
}

} // namespace

std::string encode(std::string_view bytes) {
    return encodeWith(bytes, kStandard, true);
}

std::string decode(std::string_view text) {
    // Only trailing "=" are counted; one further inside stays in the text and fails as outside the
    // alphabet.
    std::size_t fill = 0;
    while (fill < text.size() && text[text.size() - 1 - fill] == '=') {
        ++fill;
    }
    if (fill > 2) {
        throw std::runtime_error("Invalid input: too much fill");
    }
    std::string out = decodeWith(text.substr(0, text.size() - fill), kStandardReverse, false);
    // The length including fill must be a multiple of four, which with at most two "=" also forces
    // the right amount of fill: "TQ==" passes, "TQ" and "TQ=" do not.
    if (text.size() % 4 != 0) {
        incorrectSize();
    }
    return out;
}

std::string encode_url(std::string_view bytes) {
    return encodeWith(bytes, kUrl, false);
}

std::string decode_url(std::string_view text) {
    return decodeWith(text, kUrlReverse, true);
}

} // namespace jwt::base64
