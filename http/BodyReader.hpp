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
// A request checked on its head while its body is still on its way gets BodyPending: it has
// passed every check that comes before its body. Refusals are thrown as HttpError (400, 413).
std::string_view readPayload(const RequestContext& request);

// Thrown by readPayload when the body has not come yet; not an error, so not a std::exception.
struct BodyPending {};

// Judges what the kit handed over for a body announced as `contentLength` (negative when none
// was). Returns the body or throws as readPayload does.
std::string_view checkPayload(const korvane::libhttp::RequestBody& body, long long contentLength);

} // namespace korvane::plugins::webService
