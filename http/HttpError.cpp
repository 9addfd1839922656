#include "http/HttpError.hpp"

namespace korvane::plugins::webService {

HttpError::HttpError(Parts&& parts)
    : std::runtime_error("HTTP error " + parts.status + ": " + parts.message),
      status(std::move(parts.status)), message(std::move(parts.message)),
      extraHeaders(std::move(parts.extraHeaders)) {}

} // namespace korvane::plugins::webService
