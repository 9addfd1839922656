#pragma once

#include "http/Endpoint.hpp"
#include "http/RequestContext.hpp"

#include <string_view>

namespace korvane::libhttp {
class Headers;
}

namespace korvane::plugins::webService {

// A write that asks for its value back ("Prefer: return=representation", RFC 7240) is answered,
// once the element has taken the value, with what a read of the endpoint answers then:
//
//     if (asksForRepresentation(request.http.headers()) && answerReadBack(request, endpoint))
//         return; // 200, the endpoint's object
//     // else 204, as a write without it

// Whether a Prefer field of the request holds the preference "return=representation".
bool asksForRepresentation(const korvane::libhttp::Headers& headers);
// The same for the value of one Prefer field.
bool asksForRepresentation(std::string_view prefer);

// The head lines of an answer that carries the value read back.
inline constexpr std::string_view kReadBackHeaders =
    "Cache-Control: private, no-cache, max-age=0\r\nPreference-Applied: return=representation";

// Answers the written endpoint's read as a GET would, with kReadBackHeaders; false, answering
// nothing, when it cannot be read (a read handle's error or a type without a JSON form), so that
// the write is answered as one without the preference.
bool answerReadBack(const RequestContext& request, const Endpoint& endpoint);

} // namespace korvane::plugins::webService
