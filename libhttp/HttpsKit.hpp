// The embedded HTTPS server kit as code above it sees it: typed options, the request the kit has
// read, the answer the kit frames, and the handler that decides. The kit's threads accept
// connections, complete the TLS handshake, read each request's head and whole body, and send each
// answer, all within deadlines; the thread that has read a request runs the handler, which never
// waits for the network. At most 50 request callbacks run at once (a request waiting longer than
// 5 s for one of these slots is answered "503 Service Unavailable" with "Retry-After"); the check
// callback needs no slot. An HTTP/1.1 connection is kept for its next request unless the client
// says "Connection: close" or the keep-alive timeout is 0 (its default); every answer after which
// the kit closes the connection says "Connection: close".
//
//   class Service : public korvane::libhttp::Handler {
//       Next requestCallback(Request& request) override {
//           request.answer({.status = "200 OK", .contentType = "text/plain", .body = "ok"});
//           return Next::answered;
//       }
//       void logCallback(std::string_view message) override { ... }
//   };
//
//   Service service;
//   korvane::libhttp::Options options{.port = 8443, .certificateFile = pemFile};
//   options.limits.keepAliveTimeout = std::chrono::seconds(120);
//   std::unique_ptr<korvane::libhttp::HttpsServer> server = HttpsServer::start(service, options);
//   ...
//   server.reset(); // stops
//
// The handler is called on the kit's threads, possibly before start has returned. The two
// certificate files are read again every certificateCheck: a replacement that serves (the same
// checks as at start) is used by every new handshake, connections already open keep theirs, and
// one that does not is logged once and the one in use stays.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

struct httplib_context;

namespace korvane::libhttp {

// The kit's limits; tests set them small to reach them.
struct Limits {
    // Open connections (or fewer, by what the process may open). At the cap a new connection
    // takes the place of the oldest that has not been granted a request, else of the one kept
    // idle longest, and is refused when there is none.
    std::size_t maxConnections = 4096;
    // Connections of one client that keep their place at the cap; its others are displaced like
    // those never granted a request.
    std::size_t provenPerClient = 512;
    // From the accept to a complete first head, and from the first byte of a later head to its end.
    std::chrono::milliseconds headTimeout{10000};
    // How long a body may pause, and the rate in bytes per second it must keep once that long has
    // passed.
    std::chrono::milliseconds bodyIdleTimeout{5000};
    std::size_t minimumRate = 16 * 1024;
    // How long a client may take no byte of its answer before the connection is closed.
    std::chrono::milliseconds sendIdleTimeout{5000};
    // The same for a streamed answer once its head has gone: its events come seldom and a client
    // may pause, so it is given longer before it counts as too slow.
    std::chrono::milliseconds streamIdleTimeout{30000};
    // How long a closing connection waits for the client's close_notify.
    std::chrono::milliseconds linger{2000};
    // How long a kept connection waits for its next request; 0 closes after every answer.
    std::chrono::milliseconds keepAliveTimeout{0};
    // Requests one connection carries; the answer to the last says it closes.
    unsigned maxRequests = 1000;
    // Body, answer and read-buffer bytes held across all connections.
    std::size_t heldBytes = std::size_t{256} << 20;
    // Apart from them: the read buffers and TLS state of connections not granted, so that those
    // cannot take what the others need; enough for every connection under the cap to hold its TLS
    // state and a whole head (16 KiB and a byte), so that a new client can always send its first.
    std::size_t unprovenBytes = std::size_t{193} << 20;
    // Of heldBytes, what request bodies hold together at most, so that answers always find room.
    std::size_t bodyBytes = std::size_t{192} << 20;
    // Of heldBytes, what one client's connections hold together at most: a quarter, room for the
    // largest body.
    std::size_t clientShare = std::size_t{64} << 20;
    // How long a request waits for a callback slot before it is answered 503.
    std::chrono::milliseconds slotTimeout{5000};
    // How long stopping waits for the requests being worked on to be answered, before it closes
    // what is left.
    std::chrono::milliseconds stopTimeout{5000};
    // How often the certificate files are read for a replacement.
    std::chrono::milliseconds certificateCheck{1000};
    // Bytes a streamed answer holds queued before it takes no more until they have gone.
    std::size_t streamQueue = 64 * 1024;
};

// The largest request body the kit takes, in bytes. A body announced or found to be longer is
// refused with "413 Payload Too Large" and kPayloadTooLargeText as its text.
inline constexpr std::size_t kBodyLimit = std::size_t{64} << 20;
inline constexpr std::string_view kPayloadTooLargeText = "payload size too large";

// How the handshake treats client certificates: each is verified against the authorities of the
// PEM file `authorities`; with `required`, a client that shows none is refused.
struct ClientCertificateSettings {
    std::string authorities;
    bool required = false;
};

struct Options {
    // The one address to listen on ("127.0.0.1", "::1"); empty: every IPv4 address of the host.
    std::string address = {};
    std::uint16_t port = 0;
    // One PEM file with the server's certificate, its private key and its chain.
    std::string certificateFile = {};
    std::optional<ClientCertificateSettings> clientCertificates = {};
    // Whether the handler's checkCallback judges requests on their heads (see Handler).
    bool headChecks = true;
    Limits limits = {};
};

struct Header {
    std::string_view name;
    std::string_view value;
};

// A request's header lines in request order, duplicates kept; names match in any letter case.
class Headers {
public:
    Headers() = default;
    explicit Headers(std::span<const Header> lines) : lines_(lines) {}

    // How many lines have that name; the values of the first of them fill `values`.
    std::size_t count(std::string_view name, std::span<std::string_view> values = {}) const;
    // The value of the first line of that name.
    std::optional<std::string_view> find(std::string_view name) const;

    auto begin() const { return lines_.begin(); }
    auto end() const { return lines_.end(); }
    std::size_t size() const { return lines_.size(); }

private:
    std::span<const Header> lines_;
};

// The request line and headers as the kit read them.
struct RequestHead {
    std::string_view method = {}; // any token, as sent
    // Percent-decoded local path, runs of slashes collapsed, "." and ".." segments removed, a
    // final slash kept; none when the target is not a path (absolute form, "*").
    std::optional<std::string_view> path = {};
    // Raw text after the first '?', not decoded; none when absent, "" when empty.
    std::optional<std::string_view> query = {};
    long long contentLength = -1; // -1 when the request carries no length (none, or chunked)
    Headers headers = {};
};

// The client certificate the connection's handshake verified: its subject ("CN=line1,O=Plant",
// RFC 2253 style) and the base64url text, without padding, of the SHA-256 digest of its DER form;
// both empty when the client showed none.
struct ClientCertificate {
    std::string_view subject;
    std::string_view thumbprint;
};

// An answer as the kit frames it: the status line, `headers`, `moreHeaders`, "Content-Length"
// (the body's size, also when the body is left out), "Content-Type", `lastHeaders`, then the
// body. Header blocks are lines separated by CR LF, without a final one; empty ones are left out.
// The kit adds "Connection: close" after the status line when it closes the connection after
// the answer.
struct Answer {
    std::string_view status = {}; // after "HTTP/1.1 ", e.g. "200 OK"
    std::string_view headers = {};
    std::string_view moreHeaders = {};
    bool contentLength = true;
    std::string_view contentType = {};
    std::string_view lastHeaders = {};
    std::string_view body = {};
    bool omitBody = false; // a HEAD's answer: the head alone
};

// The bytes of the answer's head (status line to the blank line), for room kept in front of a
// body built in place.
std::size_t headSize(const Answer& answer);
// Writes the answer's head, headSize(answer) bytes, at `out`: the one place where an answer's
// status line and header lines are put together, for the handler's answers and the kit's own.
void frameHead(const Answer& answer, char* out);

// Why the kit refused or closed connections without the handler's answer.
enum class DropCause {
    cap,         // at the cap: a connection displaced, or a new one refused because every held
                 // one is granted and busy
    deadline,    // the handshake, a head or a body did not come in time
    slowClient,  // the client did not take its answer in time
    limit,       // a request beyond the kit's limits, or one it cannot parse
    failed,      // a failed handshake, accept or allocation, a client gone early
    certificate, // a handshake refused for the client's certificate: none where one is
                 // required, or one that does not verify
};
inline constexpr std::size_t kDropCauses = 6;

// The bounds of the request-duration histogram's buckets in Stats.
inline constexpr std::size_t kDurationBounds = 13;

// A snapshot of the kit's connections, taken when asked for: counts since the start, and the
// connections open now by what they wait for; and how long the requests took.
struct Stats {
    unsigned long long accepted = 0;
    unsigned long long closed = 0;
    unsigned long long dropped[kDropCauses] = {};
    std::size_t open_handshaking = 0; // in the TLS handshake
    std::size_t open_reading = 0;     // reading a request's head or body, the first head too
    std::size_t open_waiting = 0; // a request read whole: awaiting a slot, its handler or answer
    std::size_t open_idle = 0;    // kept between requests
    std::size_t held_bytes = 0; // bodies, answers and read buffers counted against the kit's bound
    std::size_t unmarked_bytes = 0; // read buffers and TLS state of connections not granted, in a
                                    // bound of their own
    // Answered requests by how long they took, from the request's head received to its answer's
    // last byte written (or to the connection's close, when it closed with the answer on its
    // way), as a Prometheus histogram counts them. Those the kit answers itself count too; a
    // request whose head never came does not. duration_bounds are the buckets' upper bounds in
    // seconds, ascending; duration_buckets[i] counts the requests that took at most
    // duration_bounds[i] (cumulative), duration_count all of them, and duration_sum is their
    // durations added up, in seconds.
    double duration_bounds[kDurationBounds] = {};
    unsigned long long duration_buckets[kDurationBounds] = {};
    unsigned long long duration_count = 0;
    double duration_sum = 0;
    // Replacements of the certificate file taken into use, and those refused (unreadable, or a
    // content that cannot serve); the same for the client certificate authorities' file.
    unsigned long long certificate_reloads = 0;
    unsigned long long certificate_reload_failures = 0;
    unsigned long long client_ca_reloads = 0;
    unsigned long long client_ca_reload_failures = 0;
};

// The body as the handler finds it: whole, still on its way (on the head), or gone (the kit has
// answered for the handler).
struct RequestBody {
    enum class State { whole, pending, gone };
    State state = State::gone;
    std::string_view bytes = {};
};

// What the handler decided on a request's head, kept by the kit with the request until it ends,
// so that the decision is used once the body has come instead of being made again.
class RequestState {
public:
    virtual ~RequestState() = default;
};

// Told by the kit about a streamed answer, on the connection's thread and never from inside the
// stream's own calls. The kit keeps it until gone() has returned.
// Why a streamed answer's connection ended: tooSlow when its client took no byte for
// Limits::streamIdleTimeout, ended for every other cause.
enum class StreamEnd { ended, tooSlow };

class StreamListener {
public:
    virtual ~StreamListener() = default;
    // What was queued has gone, after canTake() said no.
    virtual void writable() = 0;
    // The connection has ended (its client gone or too slow, the stream closed, the kit
    // stopping): nothing more is sent. Called once.
    virtual void gone(StreamEnd why) noexcept = 0;
};

// An answer that goes on after the handler has returned: its head is the handler's answer,
// framed without "Content-Length", and its body is what is sent here, from any thread, until
// close(). The kit sends each send() as one chunk ("Transfer-Encoding: chunked", which every
// common client reads as it comes) and the last chunk at close(); the connection closes after it.
//
//   std::shared_ptr<AnswerStream> stream = request.stream(listener);
//   request.answer({.status = "200 OK", .contentLength = false, .contentType = "text/plain"});
//   return Next::streaming;
//   ... from any thread: if (stream->canTake()) stream->send(bytes); ... stream->close();
class AnswerStream {
public:
    virtual ~AnswerStream() = default;
    // Whether the queue is under its bound; once it said no, the listener's writable() comes
    // when what was queued has gone.
    virtual bool canTake() = 0;
    // Queues bytes for the client, counted against the kit's bounds until written; false when
    // they are refused (the connection has ended or is closing, a bound would be passed, no
    // memory).
    virtual bool send(std::string bytes) = 0;
    // Ends the answer once what is queued has gone.
    virtual void close() = 0;
};

// What a request does with its connection: where the kit's Request sends its answer and takes
// its body. The kit implements it on a connection; tests implement it to record.
class Connection {
public:
    virtual RequestBody body() = 0;
    virtual void releaseBody() = 0;
    virtual std::size_t answer(const Answer& answer) = 0;
    virtual char* answerSpace(std::size_t size) = 0;
    virtual bool hold(std::size_t bytes) = 0;
    virtual void letGo(std::size_t bytes) = 0;
    virtual bool setClient(std::string_view name) = 0;
    virtual bool grant() = 0;
    virtual bool headChecked() const = 0;
    virtual bool stats(Stats& stats) const = 0;
    virtual std::unique_ptr<RequestState>& state() = 0;
    virtual std::shared_ptr<AnswerStream> stream(std::shared_ptr<StreamListener> listener) = 0;

protected:
    ~Connection() = default;
};

// One request on its connection, valid during the handler's call.
class Request {
public:
    Request(const RequestHead& head, std::string_view client, ClientCertificate certificate,
            Connection& connection)
        : head_(head), client_(client), certificate_(certificate), connection_(connection) {}
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    const RequestHead& head() const { return head_; }
    std::string_view method() const { return head_.method; }
    const std::optional<std::string_view>& path() const { return head_.path; }
    const std::optional<std::string_view>& query() const { return head_.query; }
    long long contentLength() const { return head_.contentLength; }
    const Headers& headers() const { return head_.headers; }
    // The client's address and port ("192.0.2.7:50312", "[2001:db8::7]:50312"), or "".
    std::string_view client() const { return client_; }
    const ClientCertificate& certificate() const { return certificate_; }

    // The whole body (chunked transfer coding removed) where the kit holds it: valid until the
    // handler returns or releaseBody; pending in checkCallback.
    RequestBody body() { return connection_.body(); }
    // Frees the body, so that a handler done with a large one does not keep it while it makes
    // its answer.
    void releaseBody() { connection_.releaseBody(); }

    // The answer, framed by the kit: the bytes of head and body, 0 when the kit has answered
    // already or its bounds would be passed (the client then gets 503 with "Retry-After").
    // Never waits, so a client that has gone away does not show as an error here.
    std::size_t answer(const Answer& answer) { return connection_.answer(answer); }
    // Room for the answer where the kit keeps it, so that a large body is made in place and never
    // copied: `size` bytes in all (the bytes already there kept), counted against the kit's
    // bounds; null when they would be passed (the client then gets 503) or the kit has answered.
    // An answer whose body lies in it, with room for its head in front, is sent from there;
    // when the handler returns without answering, no answer is sent and the connection closes.
    char* answerSpace(std::size_t size) { return connection_.answerSpace(size); }
    // Memory the handler holds for the request (a large value it has read), counted against the
    // kit's bounds as answers are until let go or the request ends; false when it would pass a
    // bound (the client then gets 503) or the kit has answered.
    bool hold(std::size_t bytes) { return connection_.hold(bytes); }
    void letGo(std::size_t bytes) { connection_.letGo(bytes); }

    // Names the client the request comes from (a token's subject, say), before its body is read:
    // the bodies and answers of one client's connections, and its granted connections, are
    // bounded together. A connection's client is its address until this is called; the name
    // holds for its later requests until another is given. False when the kit has no memory for
    // it (the connection keeps the client it had).
    bool setClient(std::string_view name) { return connection_.setClient(name); }
    // The request has passed the access rules. When its answer is below 400 the connection is
    // granted (unless its client has as many granted connections as the kit keeps per client),
    // and a 401 takes that back. At the cap the kit displaces the oldest connection not granted,
    // else the granted one idle longest. A connection not granted holds at most its request
    // head: checkCallback judges each of its requests before any body is read. True in a
    // checkCallback that the kit made only because the connection was not granted or no slot was
    // free: the request would not otherwise have been judged on its head.
    bool grant() { return connection_.grant(); }
    // Whether checkCallback has seen this request before: for what is done once per request.
    bool headChecked() const { return connection_.headChecked(); }
    // The kit's figures now; false when they are not to be had.
    bool stats(Stats& stats) const { return connection_.stats(stats); }
    // What the handler keeps with the request from its head to its end (null: nothing).
    void keep(std::unique_ptr<RequestState> state) { connection_.state() = std::move(state); }
    RequestState* kept() const { return connection_.state().get(); }
    // From requestCallback: the body of a streamed answer, whose head the handler then answers
    // without a length before it returns Next::streaming; null when the kit has no memory for
    // it. Unused when the handler returns anything else.
    std::shared_ptr<AnswerStream> stream(std::shared_ptr<StreamListener> listener) {
        return connection_.stream(std::move(listener));
    }

private:
    const RequestHead& head_;
    std::string_view client_;
    ClientCertificate certificate_;
    Connection& connection_;
};

// What the kit does next with a request.
enum class Next {
    answered,   // the answer is made (or none is to be sent: the connection closes)
    readBody,   // from checkCallback: passed on its head; read the body, then requestCallback
    unanswered, // the kit answers "404 Not Found" itself
    streaming,  // from requestCallback: the answer's head is made, its body comes on stream()
};

// The code that answers requests. Its calls run on the kit's threads, never waiting for the
// network; an exception from them closes the connection unanswered (std::bad_alloc: the kit
// answers 503 when it still can).
class Handler {
public:
    // A request on its head, without a callback slot, before any of its body is read: every
    // request on a connection not granted, every request while all slots are taken, and one
    // whose body is still on its way. It must not wait for anything; the body cannot be read.
    virtual Next checkCallback(Request& request) = 0;
    // A request with its whole body, in a callback slot.
    virtual Next requestCallback(Request& request) = 0;
    // Each message of the kit, already formatted, without line end.
    virtual void logCallback(std::string_view message) = 0;
    // Each message about a certificate file replaced while the kit serves (taken into use, or
    // refused and why), which also goes to logCallback: for a record of them. Called on the
    // kit's own thread that watches the files.
    virtual void certificateCallback(std::string_view) {}

protected:
    ~Handler() = default;
};

// One running server.
class HttpsServer {
public:
    // Binds the port and starts the threads; null after the reason has gone to the handler's
    // logCallback.
    static std::unique_ptr<HttpsServer> start(Handler& handler, const Options& options);
    // Stops and returns after every kit thread has ended: takes no new connection, answers a
    // request still waiting for a slot with 503, lets a handler that runs and an answer on its
    // way end, and closes every other connection; after stopTimeout it closes what is left. Not
    // from a handler.
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Takes the kit's registry lock for a moment: for reports, not per request.
    Stats stats() const;

private:
    explicit HttpsServer(std::unique_ptr<httplib_context> engine);

    std::unique_ptr<httplib_context> engine_;
};

} // namespace korvane::libhttp
