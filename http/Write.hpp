#pragma once

#include "http/BodyValue.hpp"
#include "http/Endpoint.hpp"
#include "http/RequestContext.hpp"

#include <korvane/utils/json/decoder.hpp>

namespace korvane::plugins::webService {

// Answers a POST that writes the endpoint's value: reads the body, writes the value it holds.
void handleWrite(const RequestContext& request, const Endpoint& endpoint);

// The value of a write body, {"value": ...}; a body parser for decodeJsonBody.
BodyValue parseWriteBody(korvane::utils::json::decoder::Document& document);

} // namespace korvane::plugins::webService
