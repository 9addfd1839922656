#include "http/BatchRead.hpp"

#include "http/BatchLimits.hpp"
#include "http/EndpointResolution.hpp"
#include "http/HttpError.hpp"
#include "http/HttpStatus.hpp"
#include "http/Read.hpp"

#include <stdexcept>
#include <string>

namespace korvane::plugins::webService {

namespace decoder = korvane::utils::json::decoder;

void checkBatchItemCount(std::size_t count) {
    if (count > kMaxBatchItems) {
        throw HttpError(httpStatus::kPayloadTooLarge,
                        "batch names more than " + std::to_string(kMaxBatchItems) + " endpoints",
                        "");
    }
}

void handleBatchPost(const RequestContext& request) {
    writeReadResponse(request,
                      ReadTarget(resolveBatchEndpoints(request, Endpoint::kReadable, false)));
}

std::vector<std::string> parseBatchBody(decoder::Document& document, std::string_view directory) {
    std::vector<std::string> paths;
    for (const decoder::Value& element : document.readAsArray()) {
        // Counted as the elements come, so an overlong list is refused before it is held.
        checkBatchItemCount(paths.size() + 1);
        // Relative paths as written: no percent-decoding, "+" and "%" are ordinary characters.
        const auto item = element.asString<std::string_view>();
        if (item.empty()) {
            decoder::throwWithLocation(element.location(),
                                       std::runtime_error("empty endpoint path"));
        }
        if (item.front() == '/' || item.back() == '/') {
            decoder::throwWithLocation(
                element.location(),
                std::runtime_error("endpoint path must not start or end with a slash (\"/\")"));
        }
        std::string& path = paths.emplace_back();
        path.reserve(directory.size() + item.size());
        path.append(directory).append(item);
    }
    return paths;
}

} // namespace korvane::plugins::webService
