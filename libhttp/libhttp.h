/* The embedded HTTPS server kit: a small C interface over an event-driven engine. Its threads
 * accept connections, complete the TLS handshake, read each request's head and whole body, and
 * send each answer, all within deadlines; the thread that has read a request runs its callback,
 * which never waits for the network. At most 50 request callbacks run at once (a request waiting
 * longer than 5 s for one of these slots is answered "503 Service Unavailable" with
 * "Retry-After"), and two threads beyond those are always free for the other connections, however
 * long a callback takes; the check callback needs no slot. An HTTP/1.1 connection is kept for its
 * next request unless the client says "Connection: close" or the "keep_alive_timeout_ms" option
 * is 0 (its default); every answer after which the kit closes the connection says
 * "Connection: close".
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
 *   struct httplib_callbacks callbacks = {onRequest, onLogMessage, NULL};
 *   const char* options[] = {"listening_ports", "8443s", "ssl_certificate", pemFile,
 *                            "keep_alive_timeout_ms", "120000", NULL};
 *   struct httplib_context* ctx = httplib_start(&callbacks, myData, options);
 *   ...
 *   httplib_stop(ctx);
 *
 * Callbacks run on the kit's threads, possibly before httplib_start has returned: use the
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

/* The room for header lines in a request. A request whose header lines fill http_headers might
 * have had more, so the kit refuses it (431) and it never reaches the request callback: at most
 * HTTPLIB_HEADER_ROOM - 1 header lines reach it. */
enum { HTTPLIB_HEADER_ROOM = 64 };

/* The request line and headers of one request. */
struct httplib_request_info {
    const char* request_method; /* "GET", ... : any token, as sent */
    const char* local_uri;      /* percent-decoded local path, runs of slashes collapsed, "." and
                                   ".." segments removed, a final slash kept; NULL when the target
                                   is not a path (absolute form, "*") */
    const char* query_string;   /* raw text after the first '?', not decoded; NULL when absent,
                                   "" when empty */
    long long content_length;   /* -1 when the request carries no length (none, or chunked) */
    int num_headers;
    struct httplib_header http_headers[HTTPLIB_HEADER_ROOM]; /* in request order, duplicates kept */
};

struct httplib_callbacks {
    /* Called for every request, with its whole body at hand, before the kit's own handling.
     * Return 1 when the request has been answered: the kit then sends nothing of its own. */
    int (*begin_request)(const struct httplib_context* ctx, struct httplib_connection* conn);
    /* Receives each message of the kit, already formatted, without line end. conn is NULL when
     * the message does not belong to a request. Return 1 when the message has been handled. */
    int (*log_message)(const struct httplib_context* ctx, const struct httplib_connection* conn,
                       const char* message);
    /* Optional. Called for a request whose body is still on its way (beyond its first 64 KiB, or
     * held back by the client until "100 Continue"), before the kit reads the rest, so that a
     * request refused on its head is refused before its body travels; and for every request on a
     * connection not yet marked (see httplib_set_authorized), and every request while all
     * callback slots are taken, on its head, before any of its body is read (or, when its body
     * came while they filled, before it waits for one). It runs without a callback
     * slot, so it must not wait for anything (the host above all): a refusal or an answer made from
     * the head alone never queues behind slow requests. The body cannot be read here. Return 1 when
     * the request has been answered (the kit then closes the connection when its body is unread), 0
     * to have the kit read the whole body and then call begin_request. */
    int (*check_request)(const struct httplib_context* ctx, struct httplib_connection* conn);
    /* Optional. Receives each message about a certificate file replaced while the kit serves
     * (taken into use, or refused and why), which also goes to log_message; for a record of
     * them. Called on the kit's own thread that watches the files. */
    void (*certificate_reload)(const struct httplib_context* ctx, const char* message);
};

/* Starts a server. options: NULL-terminated name/value pairs: "listening_ports" ("8443s" for TLS
 * on port 8443), "ssl_certificate" (one PEM file with certificate, private key and chain),
 * "ssl_client_ca_file" (a PEM file of the authorities a client certificate is verified against:
 * with it every handshake asks for one, and one that does not verify is refused),
 * "ssl_client_certificate_required" ("yes": a client that shows none is refused in the
 * handshake; "no", the default: it may connect without one) and "keep_alive_timeout_ms" (how long a
 * kept connection waits for its next request, in whole milliseconds; "0", the default, closes after
 * every answer). Returns NULL on failure, after the reason has gone to log_message. The two
 * certificate files are read again about once a second: a replacement that serves (the same
 * checks as at start) is used by every new handshake, connections already open keep theirs, and
 * one that does not is logged once and the one in use stays. */
struct httplib_context* httplib_start(const struct httplib_callbacks* callbacks, void* user_data,
                                      const char** options);

/* Stops a server and frees it; returns after every kit thread has ended. NULL is ignored. It
 * takes no new connection, answers a request still waiting for a slot with 503, lets a callback
 * that runs and an answer on its way end (the connection then closes), and closes every other
 * connection; after 5 s it closes what is left. Not to be called from a callback. */
void httplib_stop(struct httplib_context* ctx);

void* httplib_get_user_data(const struct httplib_context* ctx);

const struct httplib_request_info* httplib_get_request_info(const struct httplib_connection* conn);

/* The client's address and port of the connection ("192.0.2.7:50312", "[2001:db8::7]:50312"),
 * or "" when unknown; valid during the callback. */
const char* httplib_get_client(const struct httplib_connection* conn);

/* The client certificate the connection's handshake verified, read once after the handshake:
 * its subject ("CN=line1,O=Plant", RFC 2253 style) and the base64url text, without padding, of
 * the SHA-256 digest of its DER form. Both are empty (length 0) when the client showed none;
 * the texts are NUL-terminated and stay valid during the callback. */
struct httplib_client_certificate {
    const char* subject;
    size_t subject_length;
    const char* sha256_thumbprint;
    size_t sha256_thumbprint_length;
};
struct httplib_client_certificate
httplib_get_client_certificate(const struct httplib_connection* conn);

/* What httplib_read returns in check_request: the body is not read yet. */
enum { HTTPLIB_BODY_PENDING = -2 };

/* The largest request body the kit takes, in bytes (64 MiB). A body announced or found to be
 * longer is refused with "413 Payload Too Large" and HTTPLIB_PAYLOAD_TOO_LARGE as its text, which
 * is also the text for a callback that refuses a body by this limit. */
enum { HTTPLIB_BODY_LIMIT = 64 << 20 };
#define HTTPLIB_PAYLOAD_TOO_LARGE "payload size too large"

/* Copies request body bytes (chunked transfer coding already removed), which the kit has read
 * whole before begin_request: the count copied, 0 at the end of the body, HTTPLIB_BODY_PENDING in
 * check_request, -1 once the kit has answered for the callback. Never waits. A connection knows
 * its server, so here and in httplib_write ctx may be NULL. */
int httplib_read(const struct httplib_context* ctx, struct httplib_connection* conn, void* buffer,
                 size_t length);

/* The body bytes httplib_read would copy, all of them, where the kit holds them, so that a large
 * body need not be copied: sets *data and *length and returns 0; they stay valid until the
 * callback returns and count as read. Otherwise returns what httplib_read would. */
int httplib_read_in_place(const struct httplib_context* ctx, struct httplib_connection* conn,
                          const char** data, size_t* length);

/* Frees the request body the kit holds, so that a callback done with a large body does not keep
 * it while it makes its answer. What httplib_read_in_place gave is gone; httplib_read returns 0. */
void httplib_release_body(struct httplib_connection* conn);

/* Tells the kit that the request has passed the access rules; call it, from either callback,
 * once it has. It changes nothing about the requests themselves, each of which is checked on its
 * own: it tells the kit whose connections to keep. When its answer is below 400 the connection is
 * marked as granted (unless its client, see httplib_set_client, has as many marked connections
 * as the kit keeps per client), and a 401 takes the mark back. At the cap of open connections the
 * kit closes the oldest connection not marked to make room for a new one, else the marked one
 * that has been idle longest, and refuses new ones only while every connection held is marked and
 * busy. With a check callback, a connection not marked holds at most its request head (the check
 * callback judges each of its requests before any body is read), counted in a bound of its own,
 * apart from what the marked connections hold.
 * Returns HTTPLIB_BODY_PENDING in a check callback that the kit made only because the connection
 * was not marked or no slot was free (the request would not otherwise have been checked on its
 * head): the callback then returns 0 at once, and the kit reads the body and calls begin_request
 * in a slot for the rest. Otherwise returns 0. */
int httplib_set_authorized(struct httplib_connection* conn);

/* 1 when the current request has been shown to check_request before (so begin_request sees it a
 * second time), else 0: for what is to be done once per request, on its head when it can. */
int httplib_head_checked(const struct httplib_connection* conn);

/* Names the client the request comes from (a token's subject, say), from either callback, before
 * its body is read: the bodies and answers of one client's connections, and its marked
 * connections, are bounded together, so that no client takes the room of the others. A
 * connection's client is its address until this is called; the name holds for the connection's
 * later requests until another is given. Returns 0, or -1 when the kit has no memory for it (the
 * connection keeps the client it had). */
int httplib_set_client(struct httplib_connection* conn, const char* name);

/* Adds bytes to the answer, which the kit sends unchanged when the callback returns (with
 * "Connection: close" after the status line when it then closes the connection): the number of
 * bytes taken, negative when the kit has already answered. Never waits, so a client that has gone
 * away does not show as an error here. When the answers and bodies held by all connections, or
 * by the client's (see httplib_set_client), would pass the kit's bound or the client's share of
 * it, the write fails and the client gets 503 with "Retry-After" (or, when part of the answer was
 * already written, no answer and a closed connection). */
int httplib_write(const struct httplib_context* ctx, struct httplib_connection* conn,
                  const void* data, size_t length);

/* Room for the answer where the kit keeps it, so that a large answer is made in place and never
 * copied: makes the answer `size` bytes long in all (the bytes already there kept), counted as
 * httplib_write's are, and returns where it starts, valid until the next call here; NULL when the
 * kit's bounds would be passed (the client then gets 503, as with httplib_write) or the kit has
 * answered. httplib_answer_send then says which of its bytes are the answer; until then an
 * httplib_write drops them and answers instead (an answer that failed half-way), and when the
 * callback returns without either, no answer is sent and the connection closes. */
char* httplib_answer_space(struct httplib_connection* conn, size_t size);

/* The answer made with httplib_answer_space is its bytes from `start` up to `end`, sent unchanged
 * as httplib_write's are. Returns the number of bytes to send, negative when the kit has already
 * answered or the range is not within the space. */
int httplib_answer_send(struct httplib_connection* conn, size_t start, size_t end);

/* Counts memory the callback holds for the request (a large value it has read, say) against the
 * kit's bounds as answers are, so that what one request makes is bounded whole: `bytes` more
 * when positive, given back when negative; all of it is given back when the request ends.
 * Returns 0, or -1 when it would pass a bound (the client then gets 503, as with
 * httplib_write) or the kit has already answered. */
int httplib_hold(struct httplib_connection* conn, long long bytes);

/* Why the kit refused or closed connections without the request callback's answer. */
enum httplib_drop_cause {
    HTTPLIB_DROP_CAP,         /* at the cap: a connection displaced, or a new one refused
                                 because every held one is marked and busy */
    HTTPLIB_DROP_DEADLINE,    /* the handshake, a head or a body did not come in time */
    HTTPLIB_DROP_SLOW_CLIENT, /* the client did not take its answer in time */
    HTTPLIB_DROP_LIMIT,       /* a request beyond the kit's limits, or one it cannot parse */
    HTTPLIB_DROP_FAILED,      /* a failed handshake, accept or allocation, a client gone early */
    HTTPLIB_DROP_CERTIFICATE, /* a handshake refused for the client's certificate: none where
                                 one is required, or one that does not verify */
    HTTPLIB_DROP_CAUSES
};

/* The bounds of the request-duration histogram's buckets in httplib_stats. */
enum { HTTPLIB_DURATION_BOUNDS = 13 };

/* A snapshot of the kit's connections, taken when asked for: counts since httplib_start, and
 * the connections open now by what they wait for; and how long the requests took. */
struct httplib_stats {
    unsigned long long accepted;
    unsigned long long closed;
    unsigned long long dropped[HTTPLIB_DROP_CAUSES];
    size_t open_handshaking; /* in the TLS handshake */
    size_t open_reading;     /* reading a request's head or body, the first head too */
    size_t open_waiting;     /* a request read whole: awaiting a slot, its callback or answer */
    size_t open_idle;        /* kept between requests */
    size_t held_bytes;       /* bodies, answers and read buffers counted against the kit's bound */
    size_t unmarked_bytes;   /* read buffers and TLS state of connections not marked, in a bound
                                of their own */
    /* Answered requests by how long they took, from the request's head received to its answer's
     * last byte written (or to the connection's close, when it closed with the answer on its
     * way), as a Prometheus histogram counts them. Those the kit answers itself count too
     * (a head it refuses, a body too large, no callback slot in time); a request whose head
     * never came does not. duration_bounds are the buckets' upper bounds in seconds, ascending,
     * the same in every snapshot; duration_buckets[i] counts the requests that took at most
     * duration_bounds[i] (cumulative, so that it never falls as i grows), duration_count all of
     * them, and duration_sum is their durations added up, in seconds. */
    double duration_bounds[HTTPLIB_DURATION_BOUNDS];
    unsigned long long duration_buckets[HTTPLIB_DURATION_BOUNDS];
    unsigned long long duration_count;
    double duration_sum;
    /* Replacements of the "ssl_certificate" file taken into use, and those refused (unreadable,
     * or a content that cannot serve); the same for the "ssl_client_ca_file" file. */
    unsigned long long certificate_reloads;
    unsigned long long certificate_reload_failures;
    unsigned long long client_ca_reloads;
    unsigned long long client_ca_reload_failures;
};

/* Fills *stats; takes the kit's registry lock for a moment, so call it to report, not per
 * request (counting the durations takes no lock). Returns 0, or -1 when ctx or stats is NULL. */
int httplib_get_stats(const struct httplib_context* ctx, struct httplib_stats* stats);

#ifdef __cplusplus
}
#endif

#endif
