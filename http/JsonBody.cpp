#include "http/JsonBody.hpp"

#include "http/HttpStatus.hpp"

#include <string>

namespace korvane::plugins::webService::detail {

void throwBodyDecodeError(const korvane::utils::json::decoder::Exception& error) {
    // The client does not know the stream's name, only its own text: keep the line number.
    const auto& location = error.location();
    if (!location) {
        throw HttpError(httpStatus::kBadRequest, error.message(), "");
    }
    throw HttpError(httpStatus::kBadRequest,
                    "line " + std::to_string(location.line) + ": " + std::string(error.message()),
                    "");
}

} // namespace korvane::plugins::webService::detail
