#include "http/EndpointResolution.hpp"

#include "http/BatchLimits.hpp"
#include "http/BatchRead.hpp"
#include "http/HttpError.hpp"
#include "http/HttpStatus.hpp"
#include "http/JsonBody.hpp"
#include "http/ServerConfiguration.hpp"
#include "http/Write.hpp"
#include "libhttp/libhttp.h"
#include "text/Ascii.hpp"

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

const Endpoint& findEndpoint(const ServerConfiguration& configuration, const std::string& path,
                             std::uint32_t access, bool batch) {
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
    const auto found = configuration.endpoints.find(path);
    if (found == configuration.endpoints.end()) {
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

std::vector<std::string> collectBatchPaths(const RequestContext& context, bool fromQuery) {
    const httplib_request_info& request = context.info;
    if (request.local_uri == nullptr) {
        throwNoLocalPath();
    }
    const std::string_view path(request.local_uri);
    const std::string directory(path.substr(0, path.rfind('/') + 1));
    if (!context.configuration.endpointDirectories.contains(directory)) {
        throw HttpError(httpStatus::kNotFound, kUnknownEndpoint, "");
    }
    if (fromQuery) {
        return parseBatchQuery(request.query_string, directory);
    }
    if (request.query_string != nullptr) {
        throwUnsupportedQuery();
    }
    const std::string payload = readPayload(context.kit, context.connection, request);
    return decodeJsonBody(payload, &parseBatchBody, std::string_view(directory));
}

} // namespace

bool isBatchUrl(const httplib_request_info& request) {
    return request.local_uri != nullptr &&
           std::string_view(request.local_uri).ends_with(kBatchName);
}

ReadTarget resolveReadTarget(const RequestContext& request) {
    if (isBatchUrl(request.info)) {
        return resolveBatchEndpoints(request, Endpoint::kReadable, true);
    }
    return std::cref(resolveEndpoint(request.configuration, request.info, Endpoint::kReadable));
}

const Endpoint& resolveEndpoint(const ServerConfiguration& configuration,
                                const httplib_request_info& request, std::uint32_t access) {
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
    return findEndpoint(configuration, path, access, false);
}

std::vector<BatchEntry> resolveBatchEndpoints(const RequestContext& request, std::uint32_t access,
                                              bool fromQuery) {
    std::vector<std::string> paths = collectBatchPaths(request, fromQuery);
    std::vector<BatchEntry> entries;
    entries.reserve(paths.size());
    for (std::string& path : paths) {
        entries.push_back(
            BatchEntry{findEndpoint(request.configuration, path, access, true), std::move(path)});
    }
    return entries;
}

std::vector<std::string> parseBatchQuery(const char* query, std::string_view directory) {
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

std::string decodeQueryComponent(std::string_view item) {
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
        const int high = korvane::text::hexDigitValue(item[i + 1]);
        const int low = korvane::text::hexDigitValue(item[i + 2]);
        if (high < 0 || low < 0) {
            throwQueryError("invalid %-encoding in query parameter");
        }
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

} // namespace korvane::plugins::webService
