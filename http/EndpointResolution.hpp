#pragma once

#include "http/ReadTarget.hpp"
#include "http/RequestContext.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::plugins::webService {

// Finds the endpoints a request names, in the configuration's table: one endpoint by the URL's
// path, or the items of a batch below a directory (from the query of a GET or HEAD, or from the
// JSON body of a POST). Refusals are thrown as HttpError.

// What a GET or HEAD reads: one endpoint, or a batch named by the query.
ReadTarget resolveReadTarget(const RequestContext& request);

// The endpoint the URL's path names, if it allows `access` (Endpoint::kReadable or kWritable).
const Endpoint& resolveEndpoint(const ServerConfiguration& configuration,
                                const httplib_request_info& request, std::uint32_t access);

// The endpoints of a batch, from the query or from the body, each allowing `access`.
std::vector<BatchEntry> resolveBatchEndpoints(const RequestContext& request, std::uint32_t access,
                                              bool fromQuery);

// The full paths of a batch query ("_=a+b%2Fc") below `directory`.
std::vector<std::string> parseBatchQuery(const char* query, std::string_view directory);

// One item of a batch query with its %-escapes decoded.
std::string decodeQueryComponent(std::string_view item);

// Whether the URL names the reserved batch read below a directory.
bool isBatchUrl(const httplib_request_info& request);

} // namespace korvane::plugins::webService
