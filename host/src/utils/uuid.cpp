/*
 * Writes a UUID's bytes as lower-case hex digits, with hyphens before bytes 4, 6, 8 and 10.
 */
#include <korvane/utils/core/uuid.hpp>

namespace korvane::utils::core {

// Adds no terminating null; the buffer must have room for kTextLength characters.
char* Uuid::format(char* buffer) const noexcept {
    static constexpr char digits[] = "0123456789abcdef";
    char* out = buffer;
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *out++ = '-';
        *out++ = digits[bytes_[i] >> 4];
        *out++ = digits[bytes_[i] & 0x0F];
    }
    return out;
}

std::string Uuid::toString() const {
    std::string text(kTextLength, '\0');
    format(text.data());
    return text;
}

} // namespace korvane::utils::core
