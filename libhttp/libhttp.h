/* The embedded HTTPS server kit: a small C interface over an event-driven engine. One or two I/O
 * threads accept connections, complete the TLS handshake and read the request head, within
 * deadlines; only a request whose head is complete and well-formed reaches one of the 50 worker
 * threads that run the request callback. Each connection carries one request and the kit closes
 * it after the callback returns, without reading what is left of the body.
 *
 * Typical use:
 *
 *   static int onRequest(const struct httplib_context* ctx, struct httplib_connection* conn) {
 *       const struct httplib_request_info* info = httplib_get_request_info(conn);
 *       char body[4096];
 *       while (httplib_read(ctx, conn, body, sizeof body) > 0) { ... }
 *       httplib_write(ctx, conn, response, responseLength);  // status line, headers and body
 *       return 1;
 *   }
 *
 *   struct httplib_callbacks callbacks = {onRequest, onLogMessage};
 *   const char* options[] = {"listening_ports", "8443s", "ssl_certificate", pemFile, NULL};
 *   struct httplib_context* ctx = httplib_start(&callbacks, myData, options);
 *   ...
 *   httplib_stop(ctx);
 *
 * Callbacks run on the kit's worker threads, possibly before httplib_start has returned: use the
 * context they are given, never the value httplib_start returns.
 */
#ifndef KORVANE_LIBHTTP_LIBHTTP_H
#define KORVANE_LIBHTTP_LIBHTTP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One running server. */
struct httplib_context;

/* One request on its connection; valid only during the request callback. */
struct httplib_connection;

struct httplib_header {
    const char* name;
    const char* value;
};

/* The request line and headers of one request. A request whose header lines fill http_headers
 * might have had more, so the kit refuses it (431) and it never reaches the request callback. */
struct httplib_request_info {
    const char* request_method; /* "GET", ... : any token, as sent */
    const char* local_uri;      /* percent-decoded local path, runs of slashes collapsed, "." and
                                   ".." segments removed; NULL when the target is not a path
                                   (absolute form, "*") */
    const char* query_string;   /* raw text after the first '?', not decoded; NULL when absent,
                                   "" when empty */
    long long content_length;   /* -1 when the request carries no length (none, or chunked) */
    int num_headers;
    struct httplib_header http_headers[64]; /* in request order, duplicates kept */
};

struct httplib_callbacks {
    /* Called for every request before the kit's own handling. Return 1 when the request has been
     * answered: the kit then sends nothing of its own. */
    int (*begin_request)(const struct httplib_context* ctx, struct httplib_connection* conn);
    /* Receives each message of the kit, already formatted, without line end. conn is NULL when
     * the message does not belong to a request. Return 1 when the message has been handled. */
    int (*log_message)(const struct httplib_context* ctx, const struct httplib_connection* conn,
                       const char* message);
};

/* Starts a server. options: NULL-terminated name/value pairs, for example "listening_ports"
 * ("8443s" for TLS on port 8443) and "ssl_certificate" (one PEM file with certificate, private
 * key and chain); every other option keeps the kit's default. Returns NULL on failure, after the
 * reason has gone to log_message. */
struct httplib_context* httplib_start(const struct httplib_callbacks* callbacks, void* user_data,
                                      const char** options);

/* Stops a server and frees it; returns after every kit thread has ended. NULL is ignored. */
void httplib_stop(struct httplib_context* ctx);

void* httplib_get_user_data(const struct httplib_context* ctx);

const struct httplib_request_info* httplib_get_request_info(const struct httplib_connection* conn);

/* Reads request body bytes (chunked transfer coding already removed): the count read, 0 at the end
 * of the body, negative on error. Blocks until bytes arrive, within a deadline and a minimum rate.
 * When the body is malformed, too large or too slow, the kit has answered the client itself
 * (400, 413 or 408) before the error is returned, and later writes send nothing. */
int httplib_read(const struct httplib_context* ctx, struct httplib_connection* conn, void* buffer,
                 size_t length);

/* Sends bytes to the client unchanged: the number of bytes taken, negative on error or when the
 * kit has already answered. Up to 16 KiB are kept and sent together when the callback returns (or
 * before it next waits for body bytes), so a client that has gone away may not show as an error
 * here; larger writes are sent at once and wait for the client, within a deadline. */
int httplib_write(const struct httplib_context* ctx, struct httplib_connection* conn,
                  const void* data, size_t length);

#ifdef __cplusplus
}
#endif

#endif
