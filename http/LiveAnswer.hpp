// A GET that asks for an event stream (Accept names "text/event-stream") on a Server with live
// values: judged as the GET, then answered with a stream of its endpoint or batch.
#pragma once

#include "http/ReadTarget.hpp"
#include "http/RequestContext.hpp"

#include "libhttp/HttpsKit.hpp"

namespace korvane::plugins::webService {

// Whether the request's Accept header names the event stream media type.
bool asksForEventStream(const korvane::libhttp::Headers& headers);

// Opens the stream of what the GET names and answers its head: Next::streaming. A Server at its
// streams' limit answers 503 with Retry-After (thrown as HttpError).
korvane::libhttp::Next answerLiveStream(const RequestContext& request, const ReadTarget& target);

} // namespace korvane::plugins::webService
