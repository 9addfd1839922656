#pragma once

#include "http/BodyValue.hpp"
#include "http/RequestContext.hpp"

#include <korvane/utils/json/decoder.hpp>

#include <string>

namespace korvane::plugins::webService {

// Answers a POST: a write of one endpoint's value, or a batch read.
void handlePost(const RequestContext& request);

// The whole request body (readBody over the kit's reads).
std::string readPayload(const httplib_context* context, httplib_connection* connection,
                        const httplib_request_info& request);

// The value of a write body, {"value": ...}; a body parser for decodeJsonBody.
BodyValue parseWriteBody(korvane::utils::json::decoder::Document& document);

} // namespace korvane::plugins::webService
