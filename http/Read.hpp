#pragma once

#include "http/ReadTarget.hpp"
#include "http/RequestContext.hpp"

namespace korvane::plugins::webService {

// Answers a GET of one endpoint or of a batch.
void handleGet(const RequestContext& request);

// Answers a read with its JSON document: each endpoint's read attributes, read through its read
// handles, as one object (an array of them for a batch).
void writeReadResponse(const RequestContext& request, const ReadTarget& target);

} // namespace korvane::plugins::webService
