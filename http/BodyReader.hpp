#pragma once

#include "http/RequestContext.hpp"
#include "libhttp/libhttp.h"

#include <cstddef>
#include <string_view>

namespace korvane::plugins::webService {

// Largest request body the server accepts, the HTTPS kit's own limit. A larger one is refused
// before it is allocated, so a single client cannot make the host process allocate memory until
// the system ends it.
inline constexpr std::size_t kMaxPayloadSize = HTTPLIB_BODY_LIMIT;

// The whole body of the request where the kit holds it, valid while the request is answered: it
// is decoded there, never copied.
//
//     const BodyValue value = decodeJsonBody(readPayload(request), &parseWriteBody);
//
// A request checked on its head while its body is still on its way gets BodyPending: it has
// passed every check that comes before its body. Refusals are thrown as HttpError (400, 413).
std::string_view readPayload(const RequestContext& request);

// Thrown by readPayload when the body has not come yet; not an error, so not a std::exception.
struct BodyPending {};

// Judges what the kit handed over for a body announced as `contentLength` (negative when none
// was): `result` is httplib_read_in_place's. Returns the body or throws as readPayload does.
std::string_view checkPayload(int result, std::string_view body, long long contentLength);

} // namespace korvane::plugins::webService
