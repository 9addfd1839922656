/*
 * Answers a batch read sent as a POST: the endpoints its body names are resolved first, then
 * wrapped in one ReadTarget and written as a single response. The body parser turns a JSON array
 * of relative paths into full ones, keeping their order and any duplicates.
 */
#include "server/Server.hpp"

#include <stdexcept>

namespace korvane::plugins::webService {

namespace decoder = korvane::utils::json::decoder;

void Server::handleBatchPost(const httplib_context* context, httplib_connection* connection,
                             const httplib_request_info& request) const {
    writeReadResponse(context, connection,
                      ReadTarget(resolveBatchEndpoints(context, connection, request,
                                                       Endpoint::kReadable, false)));
}

// The directory must already end in its slash, as nothing is put between it and the item: "a/b/"
// and "c" give "a/b/c". The first bad element ends the parse with an error that carries its
// location.
std::vector<std::string> Server::parseBatchBody(decoder::Document& document,
                                                std::string_view directory) {
    std::vector<std::string> paths;
    for (const decoder::Value& element : document.readAsArray()) {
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
        // Built in place with its final size reserved, so the two appends need no further
        // allocation.
        std::string& path = paths.emplace_back();
        path.reserve(directory.size() + item.size());
        path.append(directory).append(item);
    }
    return paths;
}

} // namespace korvane::plugins::webService
