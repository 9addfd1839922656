#include "http/BodyReader.hpp"

#include "http/HttpError.hpp"
#include "http/HttpStatus.hpp"

namespace korvane::plugins::webService {

std::string_view checkPayload(const korvane::libhttp::RequestBody& body, long long contentLength) {
    using State = korvane::libhttp::RequestBody::State;
    if (contentLength > static_cast<long long>(kMaxPayloadSize) ||
        body.bytes.size() > kMaxPayloadSize) {
        throw HttpError(httpStatus::kPayloadTooLarge, korvane::libhttp::kPayloadTooLargeText, "");
    }
    if (body.state == State::pending) {
        throw BodyPending{};
    }
    if (body.state == State::gone) {
        throw HttpError(httpStatus::kBadRequest, "malformed or truncated payload", "");
    }
    if (contentLength > 0 && body.bytes.size() != static_cast<std::size_t>(contentLength)) {
        throw HttpError(httpStatus::kBadRequest,
                        "actual payload size does not match content length header field", "");
    }
    return body.bytes;
}

std::string_view readPayload(const RequestContext& request) {
    return checkPayload(request.http.body(), request.http.contentLength());
}

} // namespace korvane::plugins::webService
