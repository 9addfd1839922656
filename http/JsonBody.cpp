#include "http/JsonBody.hpp"

#include <regex>
#include <string>

namespace korvane::plugins::webService::detail {

void throwBodyDecodeError(const korvane::utils::json::decoder::Exception& error) {
    // The client does not know the stream's name, only its own text: keep the line number.
    const std::regex place(R"(^.+? \(line (\d+)\): )");
    throw HttpError("400 Bad Request",
                    std::regex_replace(std::string(error.what()), place,
                                       "line $1: ", std::regex_constants::format_first_only),
                    "");
}

} // namespace korvane::plugins::webService::detail
