/*
 * Turns a request's URL into entries of the configuration's endpoint table, or throws HttpError
 * for what it refuses. A single endpoint and the items of a batch end in the same lookup,
 * findEndpoint, which also checks the access flags; its batch argument decides how a refusal is
 * worded. Listing a batch's paths and looking them up are separate steps, so a caller can judge
 * the paths in between.
 */
#include "http/EndpointResolution.hpp"

#include "http/BatchList.hpp"
#include "http/HttpError.hpp"
#include "http/HttpStatus.hpp"
#include "http/ServerConfiguration.hpp"
#include "libhttp/HttpsKit.hpp"

#include <string>
#include <utility>

namespace korvane::plugins::webService {

namespace {

constexpr std::string_view kUnknownEndpoint = "unknown endpoint";

// Marked noreturn because resolveEndpoint dereferences the path right after the check that calls
// this.
[[noreturn]] void throwNoLocalPath() {
    throw HttpError(httpStatus::kBadRequest, "URL does not refer to an endpoint on this server",
                    "");
}

// The result refers into the configuration's table, so it is valid only as long as that entry is.
const Endpoint& findEndpoint(const ServerConfiguration& configuration, const std::string& path,
                             std::uint32_t access, bool batch) {
    // A batch names the offending item by its path, and the batch as a whole is unprocessable.
    const auto refusal = [&](std::string_view status, std::string_view message,
                             std::string_view extraHeaders = {}) {
        // For a batch the 404 or 405 passed in gives way to 422 and the Allow line is dropped:
        // "/plant/x" missing from the table gives "/plant/x: unknown endpoint".
        if (batch) {
            // Sized once: the path is the client's and may be as long as a whole body.
            std::string text;
            text.reserve(path.size() + 2 + message.size());
            text.append(path).append(": ").append(message);
            return HttpError(httpStatus::kUnprocessableContent, std::move(text), "");
        }
        return HttpError(status, message, extraHeaders);
    };
    const auto found = configuration.endpoints.find(path);
    if (found == configuration.endpoints.end()) {
        throw refusal(httpStatus::kNotFound, kUnknownEndpoint);
    }
    const Endpoint& endpoint = found->second;
    // A 405 names the methods the endpoint does support (RFC 9110, section 15.5.6).
    const bool readable = (endpoint.flags & Endpoint::kReadable) != 0;
    const bool writable = (endpoint.flags & Endpoint::kWritable) != 0;
    // Used only in a refusal. An endpoint with both flags is refused neither access, so a readable
    // one need not list POST here; with neither flag the list is empty.
    const std::string_view allow = readable   ? "Allow: GET, HEAD"
                                   : writable ? "Allow: POST"
                                              : "Allow: ";
    if ((access & Endpoint::kReadable) != 0 && !readable) {
        throw refusal(httpStatus::kMethodNotAllowed, "endpoint does not support reading", allow);
    }
    if ((access & Endpoint::kWritable) != 0 && !writable) {
        throw refusal(httpStatus::kMethodNotAllowed, "endpoint does not support writing", allow);
    }
    return endpoint;
}

// The directory of a batch URL ("/plant/" of "/plant/.batch-read"), if endpoints lie below it.
std::string resolveBatchDirectory(const ServerConfiguration& configuration,
                                  const korvane::libhttp::RequestHead& request) {
    const std::string_view path = request.path.value_or("");
    // In "/plant/.batch-read" the last slash is at 6, so the first 7 characters, "/plant/",
    // remain. Without a path, rfind gives npos, adding 1 wraps to 0 and the directory is empty.
    std::string directory(path.substr(0, path.rfind('/') + 1));
    // The key keeps its final slash, so endpointDirectories must hold directories in that form to
    // match.
    if (!configuration.endpointDirectories.contains(directory)) {
        throw HttpError(httpStatus::kNotFound, kUnknownEndpoint, "");
    }
    return directory;
}

} // namespace

// kBatchName begins with a slash, so "/plant/x.batch-read" does not match, while "/.batch-read"
// does, with "/" as its directory.
bool isBatchUrl(const korvane::libhttp::RequestHead& request) {
    return request.path && request.path->ends_with(kBatchName);
}

bool isBatchWriteUrl(const korvane::libhttp::RequestHead& request) {
    return request.path && request.path->ends_with(kBatchWriteName);
}

const Endpoint& resolveEndpoint(const ServerConfiguration& configuration,
                                const korvane::libhttp::RequestHead& request,
                                std::uint32_t access) {
    if (!request.path) {
        throwNoLocalPath();
    }
    if (request.query) {
        throwUnsupportedQuery();
    }
    const std::string path(*request.path);
    // Tested before the trailing slash, which "/" has too, so that the root gets its own message.
    if (path == "/") {
        throw HttpError(httpStatus::kNotFound, "no endpoint specified", "");
    }
    if (path.ends_with('/')) {
        throw HttpError(httpStatus::kNotFound, "endpoint path must not end in a slash (\"/\")", "");
    }
    return findEndpoint(configuration, path, access, false);
}

std::vector<std::string> resolveQueryBatchPaths(const ServerConfiguration& configuration,
                                                const korvane::libhttp::RequestHead& request) {
    // The directory is resolved as an argument, hence before parsing: an unknown one answers 404
    // whatever the query holds.
    return parseBatchQuery(request.query, resolveBatchDirectory(configuration, request));
}

std::vector<BatchEntry> resolveQueryBatch(const ServerConfiguration& configuration,
                                          const korvane::libhttp::RequestHead& request) {
    return resolveBatchEntries(configuration, resolveQueryBatchPaths(configuration, request));
}

std::string resolveBodyBatchDirectory(const ServerConfiguration& configuration,
                                      const korvane::libhttp::RequestHead& request) {
    // An unknown directory is refused before a query is, the reverse of resolveEndpoint, which
    // looks at the query before any lookup.
    std::string directory = resolveBatchDirectory(configuration, request);
    if (request.query) {
        throwUnsupportedQuery();
    }
    return directory;
}

// All or nothing: the first refused item throws and the entries found so far are dropped. The
// list's order and duplicates are kept.
std::vector<BatchEntry> resolveBatchEntries(const ServerConfiguration& configuration,
                                            std::vector<std::string> paths, std::uint32_t access) {
    std::vector<BatchEntry> entries;
    entries.reserve(paths.size());
    for (std::string& path : paths) {
        // Braces evaluate their items from left to right, so the lookup reads the path before it
        // is moved from.
        entries.push_back(
            BatchEntry{findEndpoint(configuration, path, access, true), std::move(path)});
    }
    return entries;
}

} // namespace korvane::plugins::webService
