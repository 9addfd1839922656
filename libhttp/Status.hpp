// The status lines' texts after "HTTP/1.1 ", exactly as they are sent: the kit's own refusals and
// the Server's answers take theirs from here, and the figures count answers by their codes.
//
//     request.answer({.status = korvane::libhttp::status::kNotFound, .body = "unknown endpoint"});
#pragma once

#include <cstddef>
#include <string_view>

namespace korvane::libhttp::status {

inline constexpr char kOk[] = "200 OK";
inline constexpr char kNoContent[] = "204 No Content";
inline constexpr char kBadRequest[] = "400 Bad Request";
inline constexpr char kUnauthorized[] = "401 Unauthorized";
inline constexpr char kForbidden[] = "403 Forbidden";
inline constexpr char kNotFound[] = "404 Not Found";
inline constexpr char kMethodNotAllowed[] = "405 Method Not Allowed";
inline constexpr char kRequestTimeout[] = "408 Request Timeout";
inline constexpr char kGone[] = "410 Gone";
inline constexpr char kPayloadTooLarge[] = "413 Payload Too Large";
inline constexpr char kUnprocessableContent[] = "422 Unprocessable Content";
inline constexpr char kTooManyRequests[] = "429 Too Many Requests";
inline constexpr char kHeaderFieldsTooLarge[] = "431 Request Header Fields Too Large";
inline constexpr char kInternalServerError[] = "500 Internal Server Error";
// The kit's refusal of a transfer coding it does not know.
inline constexpr char kNotImplemented[] = "501 Not Implemented";
// The Server's refusal of a method it does not serve: its clients have always had it in this
// letter case, so it stays.
inline constexpr char kMethodNotImplemented[] = "501 Not implemented";
inline constexpr char kServiceUnavailable[] = "503 Service Unavailable";

// The number of a status text (404 of "404 Not Found"); 0 when it does not begin with three
// digits.
constexpr int codeOf(std::string_view status) {
    int code = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (i >= status.size() || status[i] < '0' || status[i] > '9')
            return 0;
        code = code * 10 + (status[i] - '0');
    }
    return code;
}

} // namespace korvane::libhttp::status
