#pragma once

#include "http/BodyValue.hpp"
#include "http/Endpoint.hpp"
#include "http/RequestContext.hpp"

#include <korvane/utils/json/decoder.hpp>

#include <string>
#include <string_view>
#include <system_error>

namespace korvane::plugins::webService {

// Answers a POST that writes the endpoint's value: reads the body, writes the value it holds.
void handleWrite(const RequestContext& request, const Endpoint& endpoint);

// The value of a write body, {"value": ...}; a body parser for decodeJsonBody.
BodyValue parseWriteBody(korvane::utils::json::decoder::Document& document);
// The same for a write body that is one value of a larger document.
BodyValue parseWriteValue(const korvane::utils::json::decoder::Value& body);

// How the element's write handle answered a write: its error, and the status and message a write
// is answered with (204 and none when it took the value; 422, 410, or 500 "write error: ...").
struct WriteOutcome {
    std::error_code error;
    std::string_view status;
    std::string message;
};

// Writes the value through the endpoint's write handle, which alone converts it to the element's
// type.
WriteOutcome writeValue(const Endpoint& endpoint, const BodyValue& value);

} // namespace korvane::plugins::webService
