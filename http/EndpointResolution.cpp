#include "http/BatchLimits.hpp"
#include "http/HttpError.hpp"
#include "http/HttpStatus.hpp"
#include "http/JsonBody.hpp"
#include "server/Server.hpp"

#include <libhttp/libhttp.h>

#include <algorithm>
#include <string>
#include <utility>

namespace korvane::plugins::webService {

namespace {

// The reserved last path component of a batch read.
constexpr std::string_view kBatchName = "/.batch-read";

constexpr std::string_view kUnknownEndpoint = "unknown endpoint";

[[noreturn]] void throwNoLocalPath() {
    throw HttpError(httpStatus::kBadRequest, "URL does not refer to an endpoint on this server",
                    "");
}

[[noreturn]] void throwUnsupportedQuery() {
    throw HttpError(httpStatus::kBadRequest, "unsupported query parameters", "");
}

[[noreturn]] void throwQueryError(std::string_view message) {
    throw HttpError(httpStatus::kBadRequest, message, "");
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

bool Server::isBatchUrl(const httplib_request_info& request) {
    return request.local_uri != nullptr &&
           std::string_view(request.local_uri).ends_with(kBatchName);
}

ReadTarget Server::resolveReadTarget(const httplib_context* context, httplib_connection* connection,
                                     const httplib_request_info& request) const {
    if (isBatchUrl(request)) {
        return resolveBatchEndpoints(context, connection, request, Endpoint::kReadable, true);
    }
    return std::cref(resolveEndpoint(request, Endpoint::kReadable));
}

const Endpoint& Server::resolveEndpoint(const httplib_request_info& request,
                                        std::uint32_t access) const {
    if (request.local_uri == nullptr) {
        throwNoLocalPath();
    }
    if (request.query_string != nullptr) {
        throwUnsupportedQuery();
    }
    const std::string path(request.local_uri);
    if (path == "/") {
        throw HttpError(httpStatus::kNotFound, "no endpoint specified", "");
    }
    if (path.ends_with('/')) {
        throw HttpError(httpStatus::kNotFound, "endpoint path must not end in a slash (\"/\")", "");
    }
    return findEndpoint(path, access, false);
}

const Endpoint& Server::findEndpoint(const std::string& path, std::uint32_t access,
                                     bool batch) const {
    // A batch names the offending item by its path, and the batch as a whole is unprocessable.
    const auto refusal = [&](std::string_view status, std::string_view message) {
        if (batch) {
            // Sized once: the path is the client's and may be as long as a whole body.
            std::string text;
            text.reserve(path.size() + 2 + message.size());
            text.append(path).append(": ").append(message);
            return HttpError(httpStatus::kUnprocessableContent, std::move(text), "");
        }
        return HttpError(status, message, "");
    };
    const auto found = endpoints.find(path);
    if (found == endpoints.end()) {
        throw refusal(httpStatus::kNotFound, kUnknownEndpoint);
    }
    const Endpoint& endpoint = found->second;
    if ((access & Endpoint::kReadable) != 0 && (endpoint.flags & Endpoint::kReadable) == 0) {
        throw refusal(httpStatus::kMethodNotAllowed, "endpoint does not support reading");
    }
    if ((access & Endpoint::kWritable) != 0 && (endpoint.flags & Endpoint::kWritable) == 0) {
        throw refusal(httpStatus::kMethodNotAllowed, "endpoint does not support writing");
    }
    return endpoint;
}

std::vector<BatchEntry> Server::resolveBatchEndpoints(const httplib_context* context,
                                                      httplib_connection* connection,
                                                      const httplib_request_info& request,
                                                      std::uint32_t access, bool fromQuery) const {
    std::vector<std::string> paths = collectBatchPaths(context, connection, request, fromQuery);
    std::vector<BatchEntry> entries;
    entries.reserve(paths.size());
    for (std::string& path : paths) {
        entries.push_back(BatchEntry{findEndpoint(path, access, true), std::move(path)});
    }
    return entries;
}

std::vector<std::string> Server::collectBatchPaths(const httplib_context* context,
                                                   httplib_connection* connection,
                                                   const httplib_request_info& request,
                                                   bool fromQuery) const {
    if (request.local_uri == nullptr) {
        throwNoLocalPath();
    }
    const std::string_view path(request.local_uri);
    const std::string directory(path.substr(0, path.rfind('/') + 1));
    if (!endpointDirectories.contains(directory)) {
        throw HttpError(httpStatus::kNotFound, kUnknownEndpoint, "");
    }
    if (fromQuery) {
        return parseBatchQuery(request.query_string, directory);
    }
    if (request.query_string != nullptr) {
        throwUnsupportedQuery();
    }
    const std::string payload = readPayload(context, connection, request);
    return decodeJsonBody(payload, &Server::parseBatchBody, std::string_view(directory));
}

std::vector<std::string> Server::parseBatchQuery(const char* query, std::string_view directory) {
    if (query == nullptr || *query == '\0') {
        throwQueryError("missing query parameters");
    }
    std::string_view list(query);
    if (!list.starts_with("_=")) {
        throwUnsupportedQuery();
    }
    list.remove_prefix(2);
    std::vector<std::string> paths;
    if (list.empty()) {
        return paths;
    }
    const auto items = static_cast<std::size_t>(std::count(list.begin(), list.end(), '+')) + 1;
    checkBatchItemCount(items);
    paths.reserve(items);
    // Items are split before decoding, so "%2B" stays inside its item.
    for (std::size_t start = 0;;) {
        const std::size_t end = list.find('+', start);
        const std::string item = decodeQueryComponent(list.substr(start, end - start));
        if (item.empty()) {
            throwQueryError("query contains an empty endpoint path");
        }
        if (item.front() == '/') {
            throwQueryError("query contains an endpoint path that starts with a slash (\"/\")");
        }
        if (item.back() == '/') {
            throwQueryError("query contains an endpoint path that ends in a slash (\"/\")");
        }
        std::string& full = paths.emplace_back();
        full.reserve(directory.size() + item.size());
        full.append(directory).append(item);
        if (end == std::string_view::npos) {
            return paths;
        }
        start = end + 1;
    }
}

std::string Server::decodeQueryComponent(std::string_view item) {
    std::string decoded;
    decoded.reserve(item.size());
    for (std::size_t i = 0; i < item.size(); ++i) {
        if (item[i] != '%') {
            decoded += item[i];
            continue;
        }
        if (item.size() - i < 3) {
            throwQueryError("incomplete %-encoding in query parameter");
        }
        const int high = hexDigitValue(item[i + 1]);
        const int low = hexDigitValue(item[i + 2]);
        if (high < 0 || low < 0) {
            throwQueryError("invalid %-encoding in query parameter");
        }
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

} // namespace korvane::plugins::webService
