/*
 * Carries paths between UTF-8 text and the platform's path type by way of char8_t strings, and
 * judges absoluteness on the UTF-8 text with one of two plain text rules.
 */
#include "platform/Paths.hpp"

#include "text/Ascii.hpp"

#include <algorithm>

namespace korvane::plugins::webService {

namespace {

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

} // namespace

std::filesystem::path pathFromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8Text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

bool windowsIsAbsolute(std::string_view text) {
    // Keeps the reads of text[0] to text[2] and the begin() + 3 below in range.
    if (text.size() < 3)
        return false;
    if (korvane::text::isLetter(text[0]) && text[1] == ':')
        return isSeparator(text[2]);
    // In "//a/b" the separator at index 3 ends the server name; "//a" has none and is refused.
    return isSeparator(text[0]) && isSeparator(text[1]) && !isSeparator(text[2]) &&
           std::any_of(text.begin() + 3, text.end(), isSeparator);
}

bool posixIsAbsolute(std::string_view text) {
    return text.starts_with('/');
}

bool isAbsolutePath(const std::filesystem::path& path) {
#ifdef _WIN32
    return windowsIsAbsolute(utf8Text(path));
#else
    return posixIsAbsolute(utf8Text(path));
#endif
}

} // namespace korvane::plugins::webService
