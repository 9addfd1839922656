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
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr auto kStandardReverse = reverse(kStandard);
constexpr auto kUrlReverse = reverse(kUrl);

std::string encodeWith(std::string_view bytes, std::string_view alphabet, bool fill) {
    std::string out;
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

// Decodes text without fill; its length modulo 4 is never 1.
std::string decodeWith(std::string_view text, const std::array<std::uint8_t, 256>& table) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const std::uint8_t v = table[static_cast<unsigned char>(c)];
        if (v == kInvalid) {
            throw std::runtime_error("Invalid input: not within alphabet");
        }
        bits = bits << 6 | v;
        if (++count == 4) {
            out += static_cast<char>(bits >> 16 & 0xff);
            out += static_cast<char>(bits >> 8 & 0xff);
            out += static_cast<char>(bits & 0xff);
            bits = 0;
            count = 0;
        }
    }
    if (count == 1) {
        incorrectSize();
    }
    if (count == 2) {
        out += static_cast<char>(bits >> 4 & 0xff);
    } else if (count == 3) {
        out += static_cast<char>(bits >> 10 & 0xff);
        out += static_cast<char>(bits >> 2 & 0xff);
    }
    return out;
}

} // namespace

std::string encode(std::string_view bytes) {
    return encodeWith(bytes, kStandard, true);
}

std::string decode(std::string_view text) {
    std::size_t fill = 0;
    while (fill < text.size() && text[text.size() - 1 - fill] == '=') {
        ++fill;
    }
    if (fill > 2) {
        throw std::runtime_error("Invalid input: too much fill");
    }
    std::string out = decodeWith(text.substr(0, text.size() - fill), kStandardReverse);
    if (text.size() % 4 != 0) {
        incorrectSize();
    }
    return out;
}

std::string encode_url(std::string_view bytes) {
    return encodeWith(bytes, kUrl, false);
}

std::string decode_url(std::string_view text) {
    return decodeWith(text, kUrlReverse);
}

} // namespace jwt::base64
