/*
 * Holds the checks behind readBody. BodyBuffer picks a first buffer size, consume judges the
 * result of each read and grows the buffer when it is full, and finish compares the total with the
 * announced length. readPayload runs this loop over the request's connection.
 */
#include "http/BodyReader.hpp"

#include "http/HttpError.hpp"
#include "http/HttpStatus.hpp"
#include "libhttp/libhttp.h"

#include <algorithm>
#include <stdexcept>

namespace korvane::plugins::webService::detail {

namespace {

constexpr std::size_t kUnknownLengthBufferSize = 4096;
constexpr std::size_t kLargestFirstBufferSize = 65536;

[[noreturn]] void throwPayloadTooLarge() {
    throw HttpError(httpStatus::kPayloadTooLarge, HTTPLIB_PAYLOAD_TOO_LARGE, "");
}

} // namespace

// readBody calls this on a failed allocation, so the client gets a 413 answer.
void throwOutOfMemory() {
    throw HttpError(httpStatus::kPayloadTooLarge, "out of memory", "");
}

BodyBuffer::BodyBuffer(long long contentLength) : contentLength(contentLength) {
    if (contentLength > static_cast<long long>(kMaxPayloadSize)) {
        throwPayloadTooLarge();
    }
    // A large announced length does not set the first allocation; memory grows with the bytes that
    // arrive. A length of 0 leaves no free space, so readBody skips reading altogether.
    payload.resize(contentLength < 0 ? kUnknownLengthBufferSize
                                     : std::min(static_cast<std::size_t>(contentLength),
                                                kLargestFirstBufferSize));
}

bool BodyBuffer::consume(int result, std::size_t requested) {
    // Tested first, so that the pending code is not taken for a read error or a byte count.
    if (result == HTTPLIB_BODY_PENDING) {
        throw BodyPending{};
    }
    if (result < 0) {
        throw HttpError(httpStatus::kBadRequest, "malformed or truncated payload", "");
    }
    if (result == 0) {
        return false;
    }
    // Counting such a result would push received past the buffer and wrap freeSize.
    if (static_cast<std::size_t>(result) > requested) {
        throw std::logic_error("internal error: read size exceeded requested read size");
    }
    received += static_cast<std::size_t>(result);
    if (contentLength >= 0 && received >= static_cast<std::size_t>(contentLength)) {
        return false;
    }
    if (received == payload.size()) {
        // The buffer may reach one byte past the limit: a body that fills it is too large, while
        // a body of exactly the limit still sees its end.
        if (received > kMaxPayloadSize) {
            throwPayloadTooLarge();
        }
        payload.resize(std::min(2 * received, kMaxPayloadSize + 1));
    }
    return true;
}

std::string BodyBuffer::finish() {
    payload.resize(received);
    // A body that ended early arrives here as a short count. The test is left out when no length
    // was announced.
    if (contentLength > 0 && received != static_cast<std::size_t>(contentLength)) {
        throw HttpError(httpStatus::kBadRequest,
                        "actual payload size does not match content length header field", "");
    }
    // A member is not moved implicitly; without std::move the whole body would be copied.
    return std::move(payload);
}

} // namespace korvane::plugins::webService::detail

namespace korvane::plugins::webService {

std::string readPayload(const RequestContext& request) {
    return readBody(request.info.content_length, [&](char* buffer, std::size_t length) {
        return httplib_read(nullptr, request.connection, buffer, length);
    });
}

} // namespace korvane::plugins::webService
