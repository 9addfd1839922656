#pragma once

#include "http/RequestContext.hpp"
#include "libhttp/libhttp.h"

#include <cstddef>
#include <new>
#include <string>

namespace korvane::plugins::webService {

// Largest request body the server accepts, the HTTPS kit's own limit. A larger one is refused
// before it is allocated, so a single client cannot make the host process allocate memory until
// the system ends it.
inline constexpr std::size_t kMaxPayloadSize = HTTPLIB_BODY_LIMIT;

// The whole body of the request (readBody over the kit's reads).
std::string readPayload(const RequestContext& request);

// Reads a whole request body through `read(buffer, length)`, which returns the number of bytes
// it placed in the buffer (at most `length`), 0 at the end of the body and a negative value on a
// read error. `contentLength` is the announced body size, negative when none was announced.
//
//     std::string body = readBody(info.content_length, [&](char* buffer, std::size_t length) {
//         return httplib_read(nullptr, connection, buffer, length);
//     });
//
// A request checked on its head while its body is still on its way gets BodyPending from the first
// read: it has passed every check that comes before its body.
//
// The buffer starts at the announced size (at most 64 KiB; 4 KiB without a size) and doubles
// when full. Refusals are thrown as HttpError (400, 413); a reader that returns more than it was
// asked for is a logic error.
template <class Reader> std::string readBody(long long contentLength, Reader&& read);

// Thrown by readBody when the body has not come yet; not an error, so not a std::exception.
struct BodyPending {};

namespace detail {

// One step of `readBody`, kept out of the template so each check and its text exist once.
class BodyBuffer {
public:
    explicit BodyBuffer(long long contentLength);

    char* freeSpace() { return payload.data() + received; }
    std::size_t freeSize() const { return payload.size() - received; }

    // Takes the result of one read; returns false once the body is complete.
    bool consume(int result, std::size_t requested);

    // Checks the body against its announced length and hands it over.
    std::string finish();

private:
    long long contentLength;
    std::string payload;
    std::size_t received = 0;
};

[[noreturn]] void throwOutOfMemory();

} // namespace detail

template <class Reader> std::string readBody(long long contentLength, Reader&& read) {
    try {
        detail::BodyBuffer buffer(contentLength);
        while (buffer.freeSize() != 0) {
            const std::size_t requested = buffer.freeSize();
            if (!buffer.consume(read(buffer.freeSpace(), requested), requested)) {
                break;
            }
        }
        return buffer.finish();
    } catch (const std::bad_alloc&) {
        detail::throwOutOfMemory();
    }
}

} // namespace korvane::plugins::webService
