#pragma once

#include "http/ReadTarget.hpp"
#include "libhttp/HttpsKit.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::plugins::webService {

struct ServerConfiguration;

// Finds the endpoints a request names in the configuration's table, from its URL alone: one
// endpoint by the URL's path, or the items of a batch below a directory. Refusals are thrown as
// HttpError.
//
//     if (isBatchUrl(info))
//         entries = resolveQueryBatch(configuration, info);
//     else
//         endpoint = &resolveEndpoint(configuration, info, Endpoint::kReadable);

// Whether the URL names the reserved batch read below a directory.
bool isBatchUrl(const korvane::libhttp::RequestHead& request);

// The reserved last path component of a batch read.
inline constexpr std::string_view kBatchName = "/.batch-read";

// Whether the URL names the reserved batch write below a directory, and its last component.
bool isBatchWriteUrl(const korvane::libhttp::RequestHead& request);
inline constexpr std::string_view kBatchWriteName = "/.batch-write";

// The endpoint the URL's path names, if it allows `access` (Endpoint::kReadable or kWritable).
const Endpoint& resolveEndpoint(const ServerConfiguration& configuration,
                                const korvane::libhttp::RequestHead& request, std::uint32_t access);

// The full paths a batch URL's query lists (GET, HEAD), not yet looked up.
std::vector<std::string> resolveQueryBatchPaths(const ServerConfiguration& configuration,
                                                const korvane::libhttp::RequestHead& request);

// The readable endpoints a batch URL's query lists (GET, HEAD).
std::vector<BatchEntry> resolveQueryBatch(const ServerConfiguration& configuration,
                                          const korvane::libhttp::RequestHead& request);

// The directory of a batch URL whose list comes in the body (POST), which carries no query; a
// batch read's or a batch write's.
std::string resolveBodyBatchDirectory(const ServerConfiguration& configuration,
                                      const korvane::libhttp::RequestHead& request);

// The endpoints at a batch's full paths, each allowing `access`; an item that does not answers
// the batch with "422 Unprocessable Content" and names the item.
std::vector<BatchEntry> resolveBatchEntries(const ServerConfiguration& configuration,
                                            std::vector<std::string> paths,
                                            std::uint32_t access = Endpoint::kReadable);

} // namespace korvane::plugins::webService
