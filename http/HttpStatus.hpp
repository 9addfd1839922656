#pragma once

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
inline constexpr std::string_view kInternalServerError = "500 Internal Server Error";
inline constexpr std::string_view kNotImplemented = "501 Not implemented";
inline constexpr std::string_view kServiceUnavailable = "503 Service Unavailable";

} // namespace korvane::plugins::webService::httpStatus
