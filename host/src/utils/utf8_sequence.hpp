#pragma once

#include <cstddef>

namespace korvane::utils::string::detail {

// Checks the UTF-8 sequence that starts with the non-ASCII byte at p. Returns its length when
// it is well formed; otherwise 0, and invalidLength gets the length of the ill-formed part
// that one replacement character stands for (at least 1).
inline std::size_t utf8Sequence(const char* p, const char* end, std::size_t& invalidLength) {
    const auto lead = static_cast<unsigned char>(*p);
    std::size_t length;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            lower = 0xA0;
        else if (lead == 0xED)
            upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            lower = 0x90;
        else if (lead == 0xF4)
            upper = 0x8F;
    } else {
        invalidLength = 1;
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (p + i == end) {
            invalidLength = i;
            return 0;
        }
        const auto byte = static_cast<unsigned char>(p[i]);
        if (byte < lower || byte > upper) {
            invalidLength = i;
            return 0;
        }
        lower = 0x80;
        upper = 0xBF;
    }
    return length;
}

// The length a UTF-8 sequence announces by its lead byte (1 for a byte that starts none).
inline std::size_t utf8SequenceLength(unsigned char lead) noexcept {
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

} // namespace korvane::utils::string::detail
