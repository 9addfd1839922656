#pragma once

#include <cstddef>
#include <string_view>

namespace korvane::plugins::webService::httpStatus {

// Status line texts after "HTTP/1.1 ", exactly as they are sent.
//
//     throw HttpError(httpStatus::kNotFound, "unknown endpoint", "");
inline constexpr std::string_view kOk = "200 OK";
inline constexpr std::string_view kNoContent = "204 No Content";
inline constexpr std::string_view kBadRequest = "400 Bad Request";
inline constexpr std::string_view kUnauthorized = "401 Unauthorized";
inline constexpr std::string_view kForbidden = "403 Forbidden";
inline constexpr std::string_view kNotFound = "404 Not Found";
inline constexpr std::string_view kMethodNotAllowed = "405 Method Not Allowed";
inline constexpr std::string_view kGone = "410 Gone";
inline constexpr std::string_view kPayloadTooLarge = "413 Payload Too Large";
inline constexpr std::string_view kUnprocessableContent = "422 Unprocessable Content";
inline constexpr std::string_view kTooManyRequests = "429 Too Many Requests";
inline constexpr std::string_view kInternalServerError = "500 Internal Server Error";
inline constexpr std::string_view kNotImplemented = "501 Not implemented";
inline constexpr std::string_view kServiceUnavailable = "503 Service Unavailable";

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

} // namespace korvane::plugins::webService::httpStatus
