#pragma once

#include "libhttp/Client.hpp"
#include "libhttp/DropLog.hpp"
#include "libhttp/Exchange.hpp"
#include "libhttp/PeerCertificate.hpp"
#include "libhttp/Strands.hpp"
#include "libhttp/StreamedAnswer.hpp"
#include "libhttp/Transport.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace korvane::libhttp {

struct Limits;

// The I/O side of one accepted connection, for as many requests as it carries: the TLS handshake,
// each request's head and whole body, sending each answer, keeping the connection for the next
// request or closing it. Every step is a completion handler on the connection's strand, under one
// deadline. A request that is all there goes to kit.dispatch(), which runs its callback on the
// strand and comes back with finish() or checked(); no callback ever waits for the network. The
// bytes and the time come from its Transport: TLS on a socket, or memory in the kit's tests.
//
//   auto session = std::make_shared<Session>(kit, std::move(transport), std::move(strand));
//   session->start();        // on its strand; each request goes to kit.dispatch(...)
//   ... the callback works on session->exchange(), then session->finish()
class Session : public std::enable_shared_from_this<Session> {
public:
    using Clock = Transport::Clock;
    // The connection's own strand, leased from the kit's, by its type rather than type-erased:
    // Asio's type-erased executor may allocate where it cannot report a failure.
    using Strand = Strands::Strand;
    using Registry = std::list<std::weak_ptr<Session>>;

    // Bodies up to this size are read before the request callback runs; a larger one (by its
    // announced length, or once this much has come), or one whose client waits for
    // "100 Continue", is first shown to the check callback.
    static constexpr std::size_t kPrefetchLimit = 64 * 1024;
    // What a connection's TLS state holds once its handshake has begun (OpenSSL's session and
    // its record buffers, about 27 KiB measured for a kept connection), counted with its read
    // buffer.
    static constexpr std::size_t kTlsState = 32 * 1024;
    // Bytes a connection reads at a time once its head has come.
    static constexpr std::size_t kReadSize = 16 * 1024;
    // The most a connection's read buffer holds: a read on top of a chunk-size line and a trailer
    // section that are not complete yet (past their limits the request is refused).
    static constexpr std::size_t kBufferLimit =
        RequestParser::kChunkLineLimit + RequestParser::kTrailerLimit + kReadSize;

    // Where the connection is, for the kit's figures and its choice at the cap: in its TLS
    // handshake; reading a request's head or body; with a request read whole (waiting for a
    // callback slot, in its callback or sending its answer); kept between requests.
    enum class Phase { handshaking, reading, waiting, idle };

    // What the connection is doing, on its strand. It goes
    //   hello -> handshaking -> readingHead -> readingBody -> inCallback -> answering -> idle
    //   idle -> readingHead (its next request), or closing (its deadline, or the kit stops)
    //   answeringLast (the connection closes after this answer) -> closing -> closed
    //   inCallback -> streaming (a streamed answer) -> closing -> closed
    // A request judged on its head first goes through checking before readingBody (and through
    // continuing when its client waits for "100 Continue"); one that finds every callback slot
    // taken waits in waitingForSlot before inCallback. A request the kit refuses goes from where
    // it is to answeringLast.
    enum class State {
        hello,          // the client's first TLS record, before any TLS state is made
        handshaking,    // the TLS handshake
        readingHead,    // a request's head
        readingBody,    // its body, as far as it is read before a callback
        checking,       // its check callback runs, the body still to come
        continuing,     // "100 Continue" on its way
        waitingForSlot, // queued for a callback slot
        inCallback,     // its request callback runs (or its check, with the whole body there)
        answering,      // the answer on its way; the connection is kept after it
        answeringLast,  // the answer on its way; the connection closes after it
        streaming,      // a streamed answer: its head, then what its stream queues until closed
        idle,           // kept, waiting for the next request's first byte
        closing,        // close_notify sent, waiting a moment for the client's
        closed,
    };

    Session(httplib_context& kit, std::unique_ptr<Transport> transport, Strands::Lease strand);
    ~Session();

    // I/O side; each is posted to the connection's strand.
    void start();
    // Closes the connection for a new one at the cap, logged as `why`.
    void displace(Drop why);
    // The kit stops: a request waiting for a slot is answered 503, one being worked on or
    // answered goes on to its end and the connection closes after it, anything else closes.
    void shutdown();
    void abort();
    Phase phase() const { return phase_.load(std::memory_order_relaxed); }
    const Strand& executor() const { return strand_.strand(); }

    // For the kit's callbacks, on the strand: the exchange they work on, then finish() after the
    // request callback (the answer is sent, or the kit's own when it did not answer) or checked()
    // after the check callback.
    Exchange& exchange() { return exchange_; }
    bool closed() const { return state_ == State::closed; }
    // From a callback, once a request has passed the access rules: if its answer is below 400,
    // the connection keeps its place at the cap and draws on the kit's main bound. True in a
    // check made only because the connection had not been granted a request or no slot was free.
    bool authorize() noexcept;
    // Whether the current request has been shown to the check callback.
    bool headChecked() const noexcept { return request_.checked; }
    // From a callback: the client the request comes from, by a key of the callback's (a token's
    // subject); until then, and on every connection at first, its address.
    void identify(std::string_view key);
    // The connection's client, once start() has run; its `proven` under the kit's registry mutex.
    Client& client() { return *client_; }
    // The client certificate its handshake verified; empty without one.
    const PeerCertificate& peerCertificate() const { return peer_; }
    // When the connection last went idle, in the clock's ticks; for the kit, from any thread.
    Clock::rep idleSince() const { return idleSince_.load(std::memory_order_relaxed); }
    void finish(bool answered);
    void checked(bool answered);
    // From a request callback: the body of a streamed answer, sent once the callback has
    // returned and streamAnswer() is called; throws std::bad_alloc.
    std::shared_ptr<AnswerStream> openStream(std::shared_ptr<StreamListener> listener);
    // After a request callback that made a streamed answer's head: sends it, then the stream.
    void streamAnswer();
    // From the stream, on the strand: it has bytes, or has been closed.
    void streamMore();
    // After an exception in a step of this connection: logs it as a drop, answers 503 when the
    // request can still be answered, else closes the connection.
    void fail(std::exception_ptr error) noexcept;

    // Where the kit lists the connection, under its registry mutex; listedIn is null once it is
    // no longer counted.
    Registry::iterator place;
    Registry* listedIn = nullptr;

private:
    friend struct Completion;

    // What completes an operation of the transport into `step`; fail() runs when it throws.
    Completion then(void (Session::*step)(boost::system::error_code, std::size_t));
    template <class Step> void guard(Step&& step) noexcept;

    void readHello();
    void onHelloRead(boost::system::error_code ec, std::size_t bytes);
    void onHandshake(boost::system::error_code ec, std::size_t);
    void nextRequest();
    void parseHead();
    void onHeadRead(boost::system::error_code ec, std::size_t bytes);
    void onHead();
    // After the head, and its check when there was one: reads the body as far as it is read
    // before a callback.
    void startBody();
    // Reads on up to bodyLimit_, unless the announced body would not be held now.
    void readBody();
    void takeBody();
    void onBodyRead(boost::system::error_code ec, std::size_t bytes);
    void onContinueWritten(boost::system::error_code ec, std::size_t);
    // Counts the read buffer's memory and the TLS state against the kit's bound; false when it
    // would pass it.
    bool countBuffer();
    // The bound the read buffer and the TLS state count in: the kit's main one once the
    // connection is marked, else the one for connections not marked.
    HeldBytes& bufferBound();
    // Marks the connection, or takes its mark back, as the kit has.
    void mark(bool marked) noexcept;
    // Hands the request to the kit for its check callback (its body still on its way) or its
    // request callback.
    void handOver(bool check);
    void refuse(const Refusal& refusal);
    // Refuses a request whose head or body does not parse, and logs it as a drop.
    void refuseMalformed(const Refusal& refusal);
    void sendAnswer(bool streaming = false);
    // Marks the connection, or takes its mark back, by the answer about to go.
    void judgeMark();
    void writeAnswer();
    void onAnswerWritten(boost::system::error_code ec, std::size_t bytes);
    // The current request's answer has been written, or the connection closes with it on its
    // way: its duration goes to the kit's figures, once.
    void countDuration() noexcept;
    // A streamed answer after its head: writes what its stream has queued, one batch at a time,
    // and watches for the client going away.
    void startStream();
    void writeStream();
    void writeStreamed();
    void onStreamWritten(boost::system::error_code ec, std::size_t bytes);
    void readWhileStreaming();
    void onStreamRead(boost::system::error_code ec, std::size_t bytes);
    // Lets a stream go: its listener is told that the connection has ended.
    void endStream(StreamEnd why = StreamEnd::ended) noexcept;
    void closeGracefully();
    void onShutdown(boost::system::error_code, std::size_t);
    void close() noexcept;
    void enter(State state);
    // With the kit for a callback, queued or running.
    bool withTheKit() const {
        return state_ == State::waitingForSlot || state_ == State::inCallback ||
               state_ == State::checking;
    }
    // The answer to the current request has started, and none other can be sent.
    bool answerOnItsWay() const {
        return state_ == State::answering || state_ == State::answeringLast ||
               state_ == State::streaming || state_ == State::closing;
    }

    // One deadline for whatever the connection waits for. The timer's handler compares it with the
    // clock: once passed, it cancels the socket's operations, whose handlers then see timedOut_;
    // before, it waits again. So a handler already queued when the deadline moved does not end
    // the next operation, and a deadline that moves later costs nothing until the timer comes.
    void setDeadline(Clock::time_point deadline);
    void watchDeadline();
    void onTimer(boost::system::error_code, std::size_t);
    // The body's rate starts to count a pause's length from now.
    void startBodyClock();
    // Credits the body bytes decoded since the last call; when the body must have more by.
    Clock::time_point bodyDeadline();

    httplib_context& kit_;
    const Limits& limits_;
    Strands::Lease strand_;
    std::unique_ptr<Transport> io_;
    PeerCertificate peer_;
    boost::beast::flat_buffer buffer_;
    std::size_t bufferHeld_ = 0; // the buffer's capacity and the TLS state, in bufferBound()
    // Before the exchange, which counts in its share.
    std::shared_ptr<Client> client_;
    Exchange exchange_;
    // Written on the strand; atomic for the kit's figures, read from another thread.
    // Strand side.
    State state_ = State::hello;
    // Its phase, published for the kit's figures, read from other threads.
    std::atomic<Phase> phase_ = Phase::handshaking;
    std::atomic<Clock::rep> idleSince_ = 0;
    // Marked by the kit: a request on it was granted and answered below 400.
    bool marked_ = false;
    // What the callbacks have made of the current request.
    struct Request {
        bool granted = false;  // it has passed the access rules
        bool screened = false; // checked on its head only: not marked yet, or no slot free
        bool checked = false;  // it has been shown to the check callback
    } request_;

    // The client's first TLS record (its hello), read before any TLS state is made, so that a
    // client that stalls within its hello holds a few hundred bytes rather than a TLS session.
    std::string hello_;
    std::size_t helloFill_ = 0;

    Clock::time_point deadline_;
    bool timedOut_ = false; // the deadline passed, and the operation in progress was cancelled
    unsigned requests_ = 0; // requests whose head has come on this connection
    // When the current request's head came (or was refused before its end), while its duration
    // is still to be counted.
    static constexpr Clock::time_point kCounted = Clock::time_point::min();
    Clock::time_point headReceived_ = kCounted;
    Clock::time_point bodyPaid_;     // the body's rate is met up to then
    std::uint64_t bodyCredited_ = 0; // decoded body bytes paid into bodyPaid_
    std::size_t bodyLimit_ = 0;      // decoded body bytes read before the next callback
    std::size_t sent_ = 0;           // bytes of the current answer sent
    // A streamed answer: its queue, the batch taken from it being written, and how far.
    std::shared_ptr<StreamedAnswer> stream_;
    std::string streamOut_;
    std::size_t streamSent_ = 0;
    bool streamWriting_ = false;
};

} // namespace korvane::libhttp
