/*
 * Stores the parts of a refusal and joins them into one text when what() is first called.
 */
#include "http/HttpError.hpp"

#include <new>

namespace korvane::plugins::webService {

HttpError::HttpError(Parts&& parts)
    : std::runtime_error("HTTP error"), status(std::move(parts.status)),
      message(std::move(parts.message)), extraHeaders(std::move(parts.extraHeaders)) {}

const char* HttpError::what() const noexcept {
    if (text.empty()) {
        try {
            // 13 is "HTTP error " (11) plus ": " (2). If memory runs out, `text` stays empty and
            // the base text is returned.
            text.reserve(13 + status.size() + message.size());
            text.append("HTTP error ").append(status).append(": ").append(message);
        } catch (const std::bad_alloc&) {
            return std::runtime_error::what();
        }
    }
    return text.c_str();
}

} // namespace korvane::plugins::webService
