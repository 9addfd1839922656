#pragma once

#include "http/RequestContext.hpp"

#include <korvane/utils/json/decoder.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace korvane::plugins::webService {

// Answers a POST to a directory's batch read, whose body lists the endpoints.
void handleBatchPost(const RequestContext& request);

// The full paths below `directory` that a batch body (a JSON array of relative paths) lists; a
// body parser for decodeJsonBody.
std::vector<std::string> parseBatchBody(korvane::utils::json::decoder::Document& document,
                                        std::string_view directory);

} // namespace korvane::plugins::webService
