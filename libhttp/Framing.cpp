/*
 * Lays out the head of an HTTP/1.1 answer in memory the caller provides. headSize() gives the
 * exact length and frameHead() writes that many bytes, with no bounds check and no null at the
 * end, so the two must change together. Empty header blocks add nothing, not even a line end.
 */
#include "libhttp/HttpsKit.hpp"

#include <charconv>
#include <cstring>

namespace korvane::libhttp {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kStatusStart = "HTTP/1.1 ";
constexpr std::string_view kContentLength = "Content-Length: ";
constexpr std::string_view kContentType = "Content-Type: ";

// The decimal digits of the body's size, at `out`; their count.
std::size_t lengthDigits(std::size_t size, char* out) {
    // 20 digits are enough for the largest 64-bit size.
    return static_cast<std::size_t>(std::to_chars(out, out + 20, size).ptr - out);
}

std::size_t block(std::string_view lines) {
    return lines.empty() ? 0 : lines.size() + kCrLf.size();
}

char* put(char* out, std::string_view text) {
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) {
        std::memcpy(out, text.data(), text.size());
    }
    return out + text.size();
}

char* putBlock(char* out, std::string_view lines) {
    return lines.empty() ? out : put(put(out, lines), kCrLf);
}

} // namespace

std::size_t headSize(const Answer& answer) {
    char digits[20];
    // With status "200 OK", a 5-byte body and only the length header this is 17 + 19 + 2 = 38.
    return kStatusStart.size() + answer.status.size() + kCrLf.size() + block(answer.headers) +
           block(answer.moreHeaders) +
           (answer.contentLength
                ? kContentLength.size() + lengthDigits(answer.body.size(), digits) + kCrLf.size()
                : 0) +
           (answer.contentType.empty() ? 0 : kContentType.size() + block(answer.contentType)) +
           block(answer.lastHeaders) + kCrLf.size();
}

void frameHead(const Answer& answer, char* out) {
    out = put(put(put(out, kStatusStart), answer.status), kCrLf);
    out = putBlock(putBlock(out, answer.headers), answer.moreHeaders);
    if (answer.contentLength) {
        out = put(out, kContentLength);
        // The body's size is written even when omitBody keeps the body itself out.
        out += lengthDigits(answer.body.size(), out);
        out = put(out, kCrLf);
    }
    if (!answer.contentType.empty()) {
        out = putBlock(put(out, kContentType), answer.contentType);
    }
    // The last CR LF is the empty line that ends the head.
    put(putBlock(out, answer.lastHeaders), kCrLf);
}

} // namespace korvane::libhttp
