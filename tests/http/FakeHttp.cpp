/*
 * Implements the kit's C functions on plain structs: a connection carries its scripted request,
 * and each call reads from it or records in it what the handler did. Both ways of reading share
 * `readPosition`, and answers made in place end in httplib_write(), so `written`, `writtenSize`
 * and `writes` cover every way of answering.
 */
#include "FakeHttp.hpp"

#include <algorithm>
#include <cstring>

httplib_connection::httplib_connection(std::string method, std::optional<std::string> uri,
                                       std::optional<std::string> query, std::string body,
                                       std::optional<long long> announcedLength,
                                       std::vector<std::pair<std::string, std::string>> headers)
    : method(std::move(method)), uri(std::move(uri)), query(std::move(query)),
      headers(std::move(headers)), body(std::move(body)) {
    // The parameters of the same names have been moved from, so `this->` is needed to reach the
    // members. `info` points into those strings, which must stay unchanged while it is in use; a
    // copied connection would point into the original.
    info.request_method = this->method.c_str();
    info.local_uri = this->uri ? this->uri->c_str() : nullptr;
    info.query_string = this->query ? this->query->c_str() : nullptr;
    info.content_length = announcedLength.value_or(static_cast<long long>(this->body.size()));
    for (const auto& [name, value] : this->headers) {
        info.http_headers[info.num_headers++] = {name.c_str(), value.c_str()};
    }
}

extern "C" {

// The callbacks are copied into the context, which the caller owns until it passes it to
// httplib_stop().
httplib_context* httplib_start(const httplib_callbacks* callbacks, void* user_data, const char**) {
    return new httplib_context{*callbacks, user_data};
}

void httplib_stop(httplib_context* ctx) {
    delete ctx;
}

void* httplib_get_user_data(const httplib_context* ctx) {
    return ctx->userData;
}

const httplib_request_info* httplib_get_request_info(const httplib_connection* conn) {
    return &conn->info;
}

int httplib_get_stats(const httplib_context* ctx, httplib_stats* stats) {
    *stats = ctx->stats;
    return 0;
}

const char* httplib_get_client(const httplib_connection* conn) {
    return conn->client.c_str();
}

httplib_client_certificate httplib_get_client_certificate(const httplib_connection* conn) {
    return {conn->certificateSubject.c_str(), conn->certificateSubject.size(),
            conn->certificateThumbprint.c_str(), conn->certificateThumbprint.size()};
}

// With a body of 5 bytes, `readChunk` 2 and a length of 4, successive calls return 2, 2 and 1,
// then `endResult` each time. The length is recorded first, so even a read refused on the head
// shows up in `readRequests`.
int httplib_read(const httplib_context*, httplib_connection* conn, void* buffer, size_t length) {
    conn->readRequests.push_back(length);
    if (conn->onHead) {
        return HTTPLIB_BODY_PENDING;
    }
    const std::size_t left = conn->body.size() - conn->readPosition;
    if (left == 0) {
        return conn->endResult;
    }
    std::size_t count = std::min(left, length);
    if (conn->readChunk != 0) {
        count = std::min(count, conn->readChunk);
    }
    std::memcpy(buffer, conn->body.data() + conn->readPosition, count);
    conn->readPosition += count;
    return static_cast<int>(count);
}

int httplib_read_in_place(const httplib_context*, httplib_connection* conn, const char** data,
                          size_t* length) {
    conn->readRequests.push_back(conn->body.size() - conn->readPosition);
    if (conn->onHead) {
        return HTTPLIB_BODY_PENDING;
    }
    // Unlike httplib_read(), which hands out the bytes before it, a set `endResult` here replaces
    // the whole body.
    if (conn->endResult != 0) {
        return conn->endResult;
    }
    *data = conn->body.data() + conn->readPosition;
    *length = conn->body.size() - conn->readPosition;
    conn->readPosition = conn->body.size();
    return 0;
}

void httplib_release_body(httplib_connection* conn) {
    // Swapping with an empty string gives the memory back, which clear() need not do. The position
    // goes back to 0 with it, or the size less the position would wrap around.
    std::string().swap(conn->body);
    conn->readPosition = 0;
    conn->bodyReleased = true;
}

int httplib_set_authorized(httplib_connection* conn) {
    conn->authorized = true;
    return conn->onHead ? HTTPLIB_BODY_PENDING : 0;
}

int httplib_head_checked(const httplib_connection* conn) {
    return conn->headChecked ? 1 : 0;
}

int httplib_set_client(httplib_connection* conn, const char* name) {
    conn->clientName = name;
    return 0;
}

char* httplib_answer_space(httplib_connection* conn, size_t size) {
    if (size > conn->answerRoom) {
        return nullptr;
    }
    conn->answerSpace.resize(size);
    return conn->answerSpace.data();
}

// With `start` 2 and `end` 5, three bytes are sent.
int httplib_answer_send(httplib_connection* conn, size_t start, size_t end) {
    conn->answerSpace.resize(end);
    return httplib_write(nullptr, conn, conn->answerSpace.data() + start, end - start);
}

// A negative count gives bytes back: the cast wraps, so 10 held and -4 leave 6. A refused hold
// changes nothing.
int httplib_hold(httplib_connection* conn, long long bytes) {
    if (bytes > 0 && conn->held + static_cast<std::size_t>(bytes) > conn->holdRoom) {
        return -1;
    }
    conn->held += static_cast<std::size_t>(bytes);
    conn->mostHeld = std::max(conn->mostHeld, conn->held);
    return 0;
}

int httplib_write(const httplib_context*, httplib_connection* conn, const void* data,
                  size_t length) {
    // Size and number of writes are counted even when the bytes are not kept.
    if (conn->keepWritten) {
        conn->written.append(static_cast<const char*>(data), length);
    }
    conn->writtenSize += length;
    ++conn->writes;
    return static_cast<int>(length);
}
}
