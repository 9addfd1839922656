// The kit over civetweb: civetweb's context and connection are wrapped so that callbacks receive
// this interface's types, and nothing outside this file sees civetweb's names.
#include "libhttp/libhttp.h"

#include <civetweb.h>

#include <new>

struct httplib_context {
    httplib_callbacks callbacks;
    void* userData;
    mg_context* server;
};

struct httplib_connection {
    mg_connection* connection;
    httplib_request_info info;
};

namespace {

constexpr int kHeaderSlots = sizeof(httplib_request_info::http_headers) / sizeof(httplib_header);
static_assert(kHeaderSlots == MG_MAX_HEADERS, "the request record mirrors civetweb's header slots");

// civetweb initialises OpenSSL and its own globals here; once per process is enough.
void initialiseOnce() {
    static const unsigned features = mg_init_library(MG_FEATURES_TLS);
    static_cast<void>(features);
}

const httplib_context* contextOf(const mg_connection* connection) {
    return static_cast<const httplib_context*>(mg_get_user_data(mg_get_context(connection)));
}

int beginRequest(mg_connection* connection) {
    const httplib_context* context = contextOf(connection);
    const mg_request_info* request = mg_get_request_info(connection);

    // civetweb stops parsing headers when its slots are full and drops the rest silently; a
    // request that fills them might have carried more, so it is refused rather than passed on
    // with headers missing.
    if (request->num_headers >= kHeaderSlots) {
        mg_send_http_error(connection, 431, "%s", "too many header lines");
        return 431;
    }
    if (context->callbacks.begin_request == nullptr) {
        return 0;
    }

    httplib_connection wrapped{connection, {}};
    httplib_request_info& info = wrapped.info;
    info.request_method = request->request_method;
    info.local_uri = request->local_uri;
    info.query_string = request->query_string;
    info.content_length = request->content_length;
    info.num_headers = request->num_headers;
    for (int i = 0; i < request->num_headers; ++i) {
        info.http_headers[i] = {request->http_headers[i].name, request->http_headers[i].value};
    }

    // Lets messages logged while the request runs name its connection.
    mg_set_user_connection_data(connection, &wrapped);
    const int result = context->callbacks.begin_request(context, &wrapped);
    mg_set_user_connection_data(connection, nullptr);
    return result;
}

int logMessage(const mg_connection* connection, const char* message) {
    const httplib_context* context = contextOf(connection);
    if (context->callbacks.log_message == nullptr) {
        return 1;
    }
    const auto* wrapped =
        static_cast<const httplib_connection*>(mg_get_user_connection_data(connection));
    return context->callbacks.log_message(context, wrapped, message);
}

} // namespace

extern "C" {

httplib_context* httplib_start(const httplib_callbacks* callbacks, void* user_data,
                               const char** options) {
    initialiseOnce();

    auto* context = new (std::nothrow) httplib_context{{}, user_data, nullptr};
    if (context == nullptr) {
        return nullptr;
    }
    if (callbacks != nullptr) {
        context->callbacks = *callbacks;
    }

    mg_callbacks server{};
    server.begin_request = beginRequest;
    server.log_message = logMessage;
    // Worker threads may call back before mg_start returns; they reach the wrapper through
    // civetweb's user data, never through the field set here.
    context->server = mg_start(&server, context, options);
    if (context->server == nullptr) {
        delete context;
        return nullptr;
    }
    return context;
}

void httplib_stop(httplib_context* ctx) {
    if (ctx == nullptr) {
        return;
    }
    mg_stop(ctx->server);
    delete ctx;
}

void* httplib_get_user_data(const httplib_context* ctx) {
    return ctx == nullptr ? nullptr : ctx->userData;
}

const httplib_request_info* httplib_get_request_info(const httplib_connection* conn) {
    return conn == nullptr ? nullptr : &conn->info;
}

int httplib_read(const httplib_context*, httplib_connection* conn, void* buffer, size_t length) {
    if (conn == nullptr) {
        return -1;
    }
    return mg_read(conn->connection, buffer, length);
}

int httplib_write(const httplib_context*, httplib_connection* conn, const void* data,
                  size_t length) {
    if (conn == nullptr) {
        return -1;
    }
    return mg_write(conn->connection, data, length);
}

} // extern "C"
