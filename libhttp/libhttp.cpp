// The C interface over the kit's context and connections.
#include "libhttp/libhttp.h"

#include "libhttp/Kit.hpp"

#include <new>

extern "C" {

httplib_context* httplib_start(const httplib_callbacks* callbacks, void* user_data,
                               const char** options) {
    // Without std::nothrow, a failed allocation would throw std::bad_alloc into a C caller instead
    // of giving NULL.
    auto* context = new (std::nothrow) httplib_context(callbacks, user_data);
    if (context == nullptr) {
        return nullptr;
    }
    if (!context->start(options)) {
        // The caller gets only NULL and could not free the context itself.
        delete context;
        return nullptr;
    }
    return context;
}

void httplib_stop(httplib_context* ctx) {
    if (ctx == nullptr) {
        return;
    }
    // The kit's threads use the context until stop() returns, so it must not be deleted before.
    ctx->stop();
    delete ctx;
}

void* httplib_get_user_data(const httplib_context* ctx) {
    return ctx == nullptr ? nullptr : ctx->userData;
}

const httplib_request_info* httplib_get_request_info(const httplib_connection* conn) {
    // Points into the connection's own exchange rather than to a copy, so the caller must not free
    // it or keep it past the callback.
    return conn == nullptr ? nullptr : &conn->exchange.info();
}

const char* httplib_get_client(const httplib_connection* conn) {
    return conn == nullptr ? "" : conn->exchange.client().c_str();
}

httplib_client_certificate httplib_get_client_certificate(const httplib_connection* conn) {
    // Static, because the returned struct points at it after this function has returned.
    static constexpr char kNone[] = "";
    if (conn == nullptr) {
        return {kNone, 0, kNone, 0};
    }
    const korvane::libhttp::PeerCertificate& peer = conn->session.peerCertificate();
    return {peer.subject.c_str(), peer.subject.size(), peer.thumbprint.c_str(),
            peer.thumbprint.size()};
}

int httplib_read(const httplib_context*, httplib_connection* conn, void* buffer, size_t length) {
    if (conn == nullptr) {
        return -1;
    }
    return conn->exchange.read(static_cast<char*>(buffer), length);
}

int httplib_read_in_place(const httplib_context*, httplib_connection* conn, const char** data,
                          size_t* length) {
    // The exchange takes data and length by reference, so both pointers must be checked before
    // they are dereferenced here.
    if (conn == nullptr || data == nullptr || length == nullptr) {
        return -1;
    }
    return conn->exchange.readInPlace(*data, *length);
}

void httplib_release_body(httplib_connection* conn) {
    if (conn != nullptr) {
        conn->exchange.releaseBody();
    }
}

int httplib_set_authorized(httplib_connection* conn) {
    // Without a connection the result is 0, the same as for an ordinary call, and not an error.
    return conn == nullptr ? 0 : conn->session.authorize();
}

int httplib_head_checked(const httplib_connection* conn) {
    return conn != nullptr && conn->session.headChecked() ? 1 : 0;
}

int httplib_set_client(httplib_connection* conn, const char* name) {
    if (conn == nullptr || name == nullptr) {
        return -1;
    }
    // No exception may cross into the C caller, so one thrown while the name is taken becomes -1.
    try {
        conn->session.identify(name);
    } catch (...) {
        return -1;
    }
    return 0;
}

int httplib_write(const httplib_context*, httplib_connection* conn, const void* data,
                  size_t length) {
    if (conn == nullptr) {
        return -1;
    }
    try {
        return conn->exchange.write(static_cast<const char*>(data), length);
    } catch (...) {
        // Not even the kit's own answer could be made: the connection closes unanswered.
        return -1;
    }
}

char* httplib_answer_space(httplib_connection* conn, size_t size) {
    if (conn == nullptr) {
        return nullptr;
    }
    try {
        return conn->exchange.answerSpace(size);
    } catch (...) {
        // Not even the kit's own answer could be made: the connection closes unanswered.
        return nullptr;
    }
}

int httplib_answer_send(httplib_connection* conn, size_t start, size_t end) {
    return conn == nullptr ? -1 : conn->exchange.answerRange(start, end);
}

// Zero takes the same path as a positive count, so it too can return -1, while giving bytes back
// returns 0 on any connection.
int httplib_hold(httplib_connection* conn, long long bytes) {
    if (conn == nullptr) {
        return -1;
    }
    if (bytes < 0) {
        // Adding 1 before negating keeps the most negative value from overflowing, since its
        // magnitude does not fit in a long long. For -4096 this gives -4095, then 4095, and the
        // final + 1, done in size_t, makes 4096.
        conn->exchange.letGo(static_cast<size_t>(-(bytes + 1)) + 1);
        return 0;
    }
    try {
        // A refusal by the exchange and an exception look alike to the caller: both give -1.
        return conn->exchange.hold(static_cast<size_t>(bytes)) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

} // extern "C"
