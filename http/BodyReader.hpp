#pragma once

#include "http/RequestContext.hpp"
#include "libhttp/HttpsKit.hpp"

#include <cstddef>
#include <string_view>

namespace korvane::plugins::webService {

// Largest request body the server accepts, the HTTPS kit's own limit. A larger one is refused
// before it is allocated, so a single client cannot make the host process allocate memory until
// the system ends it.
inline constexpr std::size_t kMaxPayloadSize = korvane::libhttp::kBodyLimit;

// The whole body of the request where the kit holds it, valid while the request is answered: it
// is decoded there, never copied.
//
//     const BodyValue value = decodeJsonBody(readPayload(request), &parseWriteBody);
//
// Refusals are thrown as HttpError (400, 413). It is called once the body has come: a request
// is judged on its head without it (routeOnHead).
std::string_view readPayload(const RequestContext& request);

// Refuses on its head a body announced as longer than the kit takes (413), before it travels; a
// chunked one is cut off by the kit itself at that length.
void checkAnnouncedLength(long long contentLength);

// Judges what the kit handed over for a body announced as `contentLength` (negative when none
// was). Returns the body or throws as readPayload does.
std::string_view checkPayload(const korvane::libhttp::RequestBody& body, long long contentLength);

} // namespace korvane::plugins::webService
