#pragma once

#include <korvane/utils/json/decoder.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::plugins::webService {

// The two ways a batch read lists its endpoints, each giving the full paths below `directory`
// (the batch URL's directory, ending in "/"), in request order, duplicates included. Both refuse
// more than kMaxBatchItems items (BatchLimits.hpp) before holding them.

// A GET or HEAD lists them in its query: "_=" and the relative paths joined by "+", each
// %-encoded ("_=a+b%2Fc"). Refusals are thrown as HttpError (400, 413).
std::vector<std::string> parseBatchQuery(std::optional<std::string_view> query,
                                         std::string_view directory);

// One item of a batch query with its %-escapes decoded.
std::string decodeQueryComponent(std::string_view item);

// Refuses a query that the URL may not carry, or a batch query of another form (400).
[[noreturn]] void throwUnsupportedQuery();

// A POST lists them in its body, a JSON array of relative paths as written; a body parser for
// decodeJsonBody.
std::vector<std::string> parseBatchBody(korvane::utils::json::decoder::Document& document,
                                        std::string_view directory);

// The full path of a relative path as a batch's body writes it, found at `location`: neither
// empty nor starting or ending with "/", else a decoder error there.
std::string batchBodyPath(std::string_view item,
                          const korvane::utils::json::decoder::Location& location,
                          std::string_view directory);

} // namespace korvane::plugins::webService
