/*
 * Hands out a request's body once the kit has it whole, and turns a body that is gone or of the
 * wrong length into a 400.
 */
#include "http/BodyReader.hpp"

#include "http/HttpError.hpp"
#include "http/HttpStatus.hpp"

#include <stdexcept>

namespace korvane::plugins::webService {

std::string_view checkPayload(const korvane::libhttp::RequestBody& body, long long contentLength) {
    using State = korvane::libhttp::RequestBody::State;
    if (body.state == State::pending) {
        // A request is routed on its head without its body, which is read only once it is there.
        throw std::logic_error("the body was asked for before it had come");
    }
    if (body.state == State::gone) {
        throw HttpError(httpStatus::kBadRequest, "malformed or truncated payload", "");
    }
    // Compared only for a positive announced length: with none announced (negative) there is
    // nothing to compare, and the test also keeps a negative number out of the cast to size_t.
    if (contentLength > 0 && body.bytes.size() != static_cast<std::size_t>(contentLength)) {
        throw HttpError(httpStatus::kBadRequest,
                        "actual payload size does not match content length header field", "");
    }
    return body.bytes;
}

// A length equal to kMaxPayloadSize passes; a negative one, where none was announced, passes too.
void checkAnnouncedLength(long long contentLength) {
    if (contentLength > static_cast<long long>(kMaxPayloadSize)) {
        throw HttpError(httpStatus::kPayloadTooLarge, korvane::libhttp::kPayloadTooLargeText, "");
    }
}

std::string_view readPayload(const RequestContext& request) {
    return checkPayload(request.http.body(), request.http.contentLength());
}

} // namespace korvane::plugins::webService
