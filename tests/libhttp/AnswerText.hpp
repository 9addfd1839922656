#pragma once

#include "libhttp/HttpsKit.hpp"

#include <cstddef>
#include <string_view>

namespace korvane::test {

// Answers with the answer whose bytes are `text`, through the kit's framing: its status line,
// the header lines before and after its Content-Length, and its body. The bytes the client gets
// are `text` itself, so that a test says what goes over the wire.
inline std::size_t answerText(korvane::libhttp::Request& request, std::string_view text) {
    constexpr std::string_view kStart = "HTTP/1.1 ";
    const std::size_t statusEnd = text.find("\r\n");
    const std::size_t headEnd = text.find("\r\n\r\n");
    korvane::libhttp::Answer answer{.status =
                                        text.substr(kStart.size(), statusEnd - kStart.size())};
    const std::string_view lines = statusEnd == headEnd
                                       ? std::string_view()
                                       : text.substr(statusEnd + 2, headEnd - statusEnd - 2);
    const std::size_t length = lines.find("Content-Length: ");
    answer.contentLength = length != std::string_view::npos;
    if (answer.contentLength) {
        answer.headers = length == 0 ? std::string_view() : lines.substr(0, length - 2);
        const std::size_t lengthEnd = lines.find("\r\n", length);
        answer.lastHeaders =
            lengthEnd == std::string_view::npos ? std::string_view() : lines.substr(lengthEnd + 2);
    } else {
        answer.headers = lines;
    }
    answer.body = text.substr(headEnd + 4);
    return request.answer(answer);
}

} // namespace korvane::test
