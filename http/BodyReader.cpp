#include "http/BodyReader.hpp"

#include "http/HttpError.hpp"
#include "http/HttpStatus.hpp"

namespace korvane::plugins::webService {

std::string_view checkPayload(int result, std::string_view body, long long contentLength) {
    if (contentLength > static_cast<long long>(kMaxPayloadSize) || body.size() > kMaxPayloadSize) {
        throw HttpError(httpStatus::kPayloadTooLarge, HTTPLIB_PAYLOAD_TOO_LARGE, "");
    }
    if (result == HTTPLIB_BODY_PENDING) {
        throw BodyPending{};
    }
    if (result < 0) {
        throw HttpError(httpStatus::kBadRequest, "malformed or truncated payload", "");
    }
    if (contentLength > 0 && body.size() != static_cast<std::size_t>(contentLength)) {
        throw HttpError(httpStatus::kBadRequest,
                        "actual payload size does not match content length header field", "");
    }
    return body;
}

std::string_view readPayload(const RequestContext& request) {
    const char* data = nullptr;
    std::size_t length = 0;
    const int result = httplib_read_in_place(nullptr, request.connection, &data, &length);
    return checkPayload(result, result == 0 ? std::string_view(data, length) : std::string_view(),
                        request.info.content_length);
}

} // namespace korvane::plugins::webService
