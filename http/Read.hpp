#pragma once

#include "http/HttpResponse.hpp"
#include "http/ReadTarget.hpp"
#include "http/RequestContext.hpp"

#include <korvane/data/variant.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace korvane::plugins::webService {

// Answers a read (GET, or a batch's POST) with its JSON document: each endpoint's read
// attributes, read through its read handles, as one object (an array of them for a batch).
// `extraHeaders`: the answer's head lines besides the kit's.
void writeReadResponse(const RequestContext& request, const ReadTarget& target,
                       std::string_view extraHeaders = kCacheControl);

// One endpoint's object as a GET answers it, read now through its read handles, apart from any
// request's answer (a batch write's value read back, the live values' sampler); a read that fails
// throws std::system_error as a read's answer does, naming `batchPath` when it is given.
std::string endpointJson(const std::vector<std::string>& readAttributes, const Endpoint& endpoint,
                         std::string_view batchPath = {});

// Answers a POST to the batch read of `directory`: reads the body, which lists the endpoints
// below it (parseBatchBody), and reads them.
void handleBatchPost(const RequestContext& request, std::string_view directory);

// A value in the JSON form a read answers it in.
std::string valueJson(const korvane::data::Variant& value);

} // namespace korvane::plugins::webService
