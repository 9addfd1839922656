// A connection's steps, driven through memory: the test sends the client's bytes, takes what the
// server writes and moves the clock, so deadlines are reached without sockets, TLS or waiting.
#include "MemoryTransport.hpp"

#include "libhttp/Kit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvane::libhttp::test {
namespace {

using namespace std::chrono_literals;

// Any TLS record header: the memory transport's handshake takes it as the client's hello.
const std::string kHello("\x16\x03\x01\x00\x00", 5);

std::string get(const std::string& path, const std::string& headers = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: plant\r\n" + headers + "\r\n";
}

std::string post(const std::string& path, std::size_t length) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: plant\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The answer the kit's callback gives: the request's path and body.
std::string answer(const std::string& text) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

Limits kept() {
    Limits limits;
    limits.keepAliveTimeout = 10s;
    return limits;
}

// The options of a kit whose requests are not judged on their heads.
Options optionsWith(Limits limits) {
    Options options;
    options.headChecks = false;
    options.limits = limits;
    return options;
}

// A kit whose connections are wires in memory and whose threads never start: every step runs
// in poll(), on the test's thread. It answers each request with the request's path and body;
// `onRequest`, when set, runs first and may answer instead (returning true).
class MemoryKit final : public Handler {
public:
    explicit MemoryKit(Limits limits = kept()) : kit_(*this, optionsWith(limits)) {}
    ~MemoryKit() {
        // The operations a wire holds keep their sessions, which keep their wires.
        for (const auto& wire : wires_) {
            wire->forget();
        }
    }

    httplib_context& kit() { return kit_; }

    // A new connection, its handshake done unless the client stays silent.
    Wire& connect(bool silent = false) {
        std::optional<Strands::Lease> strand = kit_.takeStrand();
        auto wire = std::make_shared<Wire>(strand->strand());
        wires_.push_back(wire);
        kit_.admit(std::make_unique<MemoryTransport>(wire, clock), std::move(*strand));
        send(*wire, silent ? "" : kHello);
        return *wire;
    }
    void send(Wire& wire, const std::string& bytes) {
        wire.toServer += bytes;
        run();
    }
    void hangUp(Wire& wire) {
        wire.hungUp = true;
        run();
    }
    // The client takes `bytes` more of what the server writes.
    void take(Wire& wire, std::size_t bytes) {
        wire.window += bytes;
        run();
    }
    void advance(Transport::Clock::duration by) {
        clock.now += by;
        run();
    }
    std::size_t drops(Drop kind) { return kit_.drops().total(kind); }
    // What the kit has logged, its drops included.
    std::string logText() {
        kit_.drops().flush();
        return log_;
    }
    Stats stats() {
        Stats figures{};
        kit_.stats(figures);
        return figures;
    }

    // Runs what the connections can do now: for what the test's own thread queued on a stream.
    void settle() { run(); }

    std::function<bool(Request&)> onRequest;
    // When set, a request for "/stream" is answered with a stream handed to it.
    std::function<void(std::shared_ptr<AnswerStream>)> onStream;
    std::shared_ptr<StreamListener> listener;
    std::vector<std::string> requests; // paths, as the handler saw them
    // The connections' time; a handler moves it for work that takes that long.
    TestClock clock;

    Next checkCallback(Request&) override { return Next::readBody; }
    Next requestCallback(Request& request) override {
        const std::string path(request.path().value_or(""));
        requests.push_back(path);
        if (onRequest && onRequest(request)) {
            return Next::answered;
        }
        if (onStream && path == "/stream") {
            std::shared_ptr<AnswerStream> stream = request.stream(listener);
            request.answer(
                {.status = "200 OK", .contentLength = false, .contentType = "text/event-stream"});
            onStream(std::move(stream));
            return Next::streaming;
        }
        const std::string text = path + std::string(request.body().bytes);
        request.answer({.status = "200 OK", .body = text});
        return Next::answered;
    }
    void logCallback(std::string_view line) override { log_.append(line).append("\n"); }

private:
    // Until nothing is left to do: handlers run, and what they wait for completes when it can.
    void run() {
        do {
            for (const auto& wire : wires_) {
                wire->progress(clock.now);
            }
        } while (kit_.poll() != 0);
    }

    std::string log_;
    httplib_context kit_;
    std::vector<std::shared_ptr<Wire>> wires_;
};

TEST(Session, KeepsAConnectionForTheNextRequestUntilItsIdleDeadline) {
    Limits limits = kept();
    limits.keepAliveTimeout = 30s;
    limits.headTimeout = 10s;
    MemoryKit kit(limits);
    Wire& wire = kit.connect();
    kit.send(wire, get("/one"));
    EXPECT_EQ(wire.fromServer, answer("/one"));
    EXPECT_EQ(kit.stats().open_idle, 1u);

    kit.advance(29s);
    kit.send(wire, get("/two"));
    EXPECT_EQ(wire.fromServer, answer("/one") + answer("/two"));

    // The idle deadline runs from the last answer.
    kit.advance(29s);
    EXPECT_FALSE(wire.closed);
    kit.advance(1s);
    EXPECT_TRUE(wire.shutDown);
    EXPECT_TRUE(wire.closed);
    EXPECT_EQ(wire.fromServer, answer("/one") + answer("/two")) << "closed without a word";
    EXPECT_EQ(kit.kit().connections(), 0u);
}

TEST(Session, AnswersPipelinedRequestsInOrder) {
    MemoryKit kit;
    Wire& wire = kit.connect();
    kit.send(wire, get("/a") + post("/b", 3) + "xyz" + get("/c", "Connection: close\r\n"));
    EXPECT_EQ(wire.fromServer,
              answer("/a") + answer("/bxyz") +
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n/c");
    EXPECT_TRUE(wire.closed);
}

TEST(Session, AnswersOrClosesWhatDoesNotComeInTime) {
    Limits limits = kept();
    limits.headTimeout = 10s;
    limits.bodyIdleTimeout = 5s;
    limits.minimumRate = 1000;
    MemoryKit kit(limits);

    // A head that does not end within its deadline.
    Wire& head = kit.connect();
    kit.send(head, "GET / HTTP/1.1\r\nHo");
    kit.advance(9s);
    EXPECT_EQ(head.fromServer, "");
    kit.advance(1s);
    EXPECT_TRUE(head.fromServer.starts_with("HTTP/1.1 408 Request Timeout\r\n"));
    EXPECT_TRUE(head.fromServer.ends_with("request head not received in time"));
    EXPECT_EQ(kit.drops(Drop::headTimedOut), 1u);

    // A body must keep coming at the minimum rate once a pause's length has passed: each byte
    // buys a millisecond, but never more than a pause beyond now.
    Wire& body = kit.connect();
    kit.send(body, post("/slow", 10000));
    kit.advance(4s);
    kit.send(body, std::string(1000, 'b')); // paid from 5 s up to 6 s
    kit.advance(1900ms);
    EXPECT_EQ(body.fromServer, "");
    kit.advance(200ms);
    EXPECT_TRUE(body.fromServer.starts_with("HTTP/1.1 408 Request Timeout\r\n"));
    EXPECT_TRUE(body.fromServer.ends_with("request body not received in time"));
    EXPECT_EQ(kit.drops(Drop::bodyTimedOut), 1u);

    // An answer the client does not take.
    Wire& answerTo = kit.connect();
    answerTo.window = 0;
    kit.send(answerTo, get("/unread"));
    kit.advance(limits.sendIdleTimeout - 1ms);
    EXPECT_FALSE(answerTo.closed);
    kit.advance(1ms);
    EXPECT_TRUE(answerTo.closed);
    EXPECT_EQ(kit.drops(Drop::answerTimedOut), 1u);
}

// Each client stalls where it is until its deadline: the kit answers 408 where a request has
// begun, and closes without a word where none has.
TEST(Session, AnswersClientsThatStallWithTimeout) {
    struct Case {
        const char* name;
        std::string sent;
        std::string answered; // before the 408, if any
        Drop drop;
    };
    const std::string half = "GET /p HTTP/1.1\r\nHost: h\r\n";
    const std::vector<Case> cases = {
        {"half a head", half, "", Drop::headTimedOut},
        {"no request at all", "", "", Drop::headTimedOut},
        {"half a body", post("/p", 100) + "abc", "", Drop::bodyTimedOut},
        {"half a body larger than is read before the callback",
         post("/p", 200000) + std::string(100000, 'b'), "", Drop::bodyTimedOut},
        {"a kept connection's next head", get("/p") + "GET /p HTTP/1.1\r\n", answer("/p"),
         Drop::headTimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryKit kit;
        Wire& wire = kit.connect();
        kit.send(wire, c.sent);
        kit.advance(kit.kit().limits().headTimeout);
        EXPECT_TRUE(wire.fromServer.starts_with(c.answered + "HTTP/1.1 408 Request Timeout\r\n"))
            << wire.fromServer;
        EXPECT_TRUE(wire.closed);
        EXPECT_EQ(kit.drops(c.drop), 1u);
        EXPECT_EQ(kit.requests.size(), c.answered.empty() ? 0u : 1u);
    }

    MemoryKit kit;
    Wire& silent = kit.connect(true);
    kit.advance(kit.kit().limits().headTimeout);
    EXPECT_EQ(silent.fromServer, "");
    EXPECT_TRUE(silent.closed);
    EXPECT_EQ(kit.drops(Drop::handshakeTimedOut), 1u);
}

// The deadline of the first head runs on while the request is worked on and passes then; it must
// end neither the answer nor the kept connection's next request.
TEST(Session, ADeadlineThatPassesDuringTheWorkEndsNothingLater) {
    MemoryKit kit;
    kit.onRequest = [&](Request&) {
        kit.clock.now += kit.kit().limits().headTimeout + 1s;
        return false;
    };
    Wire& wire = kit.connect();
    kit.send(wire, get("/a"));
    EXPECT_EQ(wire.fromServer, answer("/a"));
    kit.advance(1s);
    kit.send(wire, get("/b"));
    EXPECT_EQ(wire.fromServer, answer("/a") + answer("/b"));
    EXPECT_FALSE(wire.closed);
}

// The figures: connections by what they wait for, those dropped by cause, and the requests'
// durations from the head received to the answer written: the answered one, the one whose
// connection closed with its answer on the way, the one the kit refused itself, but not the head
// that never came.
TEST(Session, ReportsConnectionsByStateAndCauseAndTheRequestsDurations) {
    Limits limits = kept();
    limits.keepAliveTimeout = 1h;
    MemoryKit kit(limits);
    kit.onRequest = [&](Request& request) {
        if (std::string(request.path().value_or("")) == "/slow") {
            kit.clock.now += 2s; // the work takes that long
        }
        return false;
    };
    Wire& kept = kit.connect();
    kit.send(kept, get("/slow"));
    Wire& handshaking = kit.connect(true);
    Wire& halfHead = kit.connect();
    kit.send(halfHead, "GET /p HTTP/1.1\r\n");
    Wire& notTaken = kit.connect();
    notTaken.window = 0;
    kit.send(notTaken, get("/p"));

    Stats figures = kit.stats();
    EXPECT_EQ(figures.open_handshaking, 1u);
    EXPECT_EQ(figures.open_reading, 1u);
    EXPECT_EQ(figures.open_waiting, 1u);
    EXPECT_EQ(figures.open_idle, 1u);
    EXPECT_EQ(figures.duration_count, 1u);
    EXPECT_EQ(figures.duration_sum, 2.0);

    kit.advance(limits.sendIdleTimeout); // the answer not taken
    kit.advance(limits.headTimeout);     // the handshake and the head
    EXPECT_TRUE(handshaking.closed && halfHead.closed && notTaken.closed);
    Wire& malformed = kit.connect();
    kit.send(malformed, "GET /p\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(malformed.fromServer.starts_with("HTTP/1.1 400 "));

    figures = kit.stats();
    EXPECT_EQ(figures.accepted, 5u);
    EXPECT_EQ(figures.closed, 4u);
    EXPECT_EQ(figures.open_idle, 1u);
    EXPECT_EQ(figures.open_handshaking + figures.open_reading + figures.open_waiting, 0u);
    EXPECT_EQ(figures.dropped[static_cast<std::size_t>(DropCause::deadline)], 2u);
    EXPECT_EQ(figures.dropped[static_cast<std::size_t>(DropCause::slowClient)], 1u);
    EXPECT_EQ(figures.dropped[static_cast<std::size_t>(DropCause::limit)], 1u);
    EXPECT_EQ(figures.dropped[static_cast<std::size_t>(DropCause::cap)], 0u);
    EXPECT_NE(kit.logText().find("answer not taken by the client in time"), std::string::npos);
    // 2 s, 5 s (the send deadline) and 0 s.
    EXPECT_EQ(figures.duration_count, 3u);
    EXPECT_EQ(figures.duration_sum, 7.0);
    for (std::size_t bucket = 0; bucket < kDurationBounds; ++bucket) {
        SCOPED_TRACE(bucket);
        const double bound = figures.duration_bounds[bucket];
        EXPECT_GT(bound, bucket == 0 ? 0.0 : figures.duration_bounds[bucket - 1]);
        EXPECT_EQ(figures.duration_buckets[bucket], 1u + (bound >= 2.0) + (bound >= 5.0));
    }
}

TEST(Session, RefusesABodyOnItsHeadWhenTheBoundOfHeldBytesWouldPass) {
    Limits limits = kept();
    limits.bodyBytes = 1000;
    MemoryKit kit(limits);

    Wire& fits = kit.connect();
    kit.send(fits, post("/fits", 1000) + std::string(1000, 'f'));
    EXPECT_EQ(fits.fromServer, answer("/fits" + std::string(1000, 'f')));

    Wire& over = kit.connect();
    kit.send(over, post("/over", 1001));
    EXPECT_TRUE(over.fromServer.starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_NE(over.fromServer.find("Retry-After: 5\r\n"), std::string::npos);
    EXPECT_TRUE(over.closed);
    EXPECT_EQ(kit.requests, std::vector<std::string>{"/fits"});
}

TEST(Session, MakesRoomAtTheCapFromConnectionsNotMarkedThenFromTheIdleLongest) {
    Limits limits = kept();
    limits.maxConnections = 2;
    MemoryKit kit(limits);
    // A request for "/granted" passes the access rules: answered 200, its connection is marked.
    kit.onRequest = [](Request& request) {
        if (std::string(request.path().value_or("")) == "/granted") {
            request.grant();
        }
        return false;
    };

    Wire& first = kit.connect();
    Wire& second = kit.connect();
    Wire& third = kit.connect();
    EXPECT_TRUE(first.closed);
    EXPECT_FALSE(second.closed);
    EXPECT_EQ(kit.drops(Drop::evicted), 1u);

    // Both marked; the second is idle longer.
    kit.send(second, get("/granted"));
    kit.advance(1s);
    kit.send(third, get("/granted"));
    Wire& fourth = kit.connect();
    EXPECT_TRUE(second.closed);
    EXPECT_FALSE(third.closed);
    EXPECT_EQ(kit.drops(Drop::evictedIdle), 1u);

    // A marked connection in the middle of a request keeps its place; the new one, not marked,
    // gives its own.
    kit.send(third, "GET / HTTP/1.1\r\n");
    kit.connect();
    EXPECT_TRUE(fourth.closed);
    EXPECT_FALSE(third.closed);
    EXPECT_EQ(kit.kit().connections(), 2u);
}

TEST(Session, StopsByLettingTheCallbackRunningEndAndClosingIdleConnections) {
    MemoryKit kit;
    Wire& idle = kit.connect();
    kit.send(idle, get("/before"));
    Wire& reading = kit.connect();
    kit.send(reading, "GET / HTTP/1.1\r\n");
    // Its answer, which was to keep the connection, is on its way.
    Wire& sending = kit.connect();
    sending.window = 0;
    kit.send(sending, get("/sending"));
    Wire& working = kit.connect();
    kit.onRequest = [&](Request&) {
        kit.kit().beginStop();
        kit.kit().shutdownEach();
        return false;
    };
    kit.send(working, get("/during"));

    EXPECT_EQ(working.fromServer,
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 7\r\n\r\n/during");
    EXPECT_TRUE(working.closed);
    EXPECT_TRUE(idle.closed);
    EXPECT_TRUE(reading.closed);
    EXPECT_FALSE(sending.closed);
    kit.take(sending, SIZE_MAX);
    EXPECT_EQ(sending.fromServer, answer("/sending"));
    EXPECT_TRUE(sending.closed);
    EXPECT_EQ(kit.kit().connections(), 0u);
}

// What the kit tells a stream's listener.
struct Notices final : StreamListener {
    int writable_ = 0;
    bool gone_ = false;
    StreamEnd why_ = StreamEnd::ended;
    void writable() override { ++writable_; }
    void gone(StreamEnd why) noexcept override {
        gone_ = true;
        why_ = why;
    }
};

const std::string kStreamHead = "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: "
                                "chunked\r\nContent-Type: text/event-stream\r\n\r\n";

// A kit whose "/stream" answers with a stream the test writes to.
struct StreamKit {
    explicit StreamKit(Limits limits = kept()) : kit(limits) {
        kit.listener = notices;
        kit.onStream = [this](std::shared_ptr<AnswerStream> opened) { stream = std::move(opened); };
    }
    // A connection whose client has asked for the stream and taken `window` bytes of it.
    Wire& open(std::size_t window = SIZE_MAX) {
        Wire& wire = kit.connect();
        wire.window = window;
        kit.send(wire, get("/stream"));
        return wire;
    }

    MemoryKit kit;
    std::shared_ptr<Notices> notices = std::make_shared<Notices>();
    std::shared_ptr<AnswerStream> stream;
};

TEST(Session, StreamsWhatIsSentAfterTheCallbackInOrderUntilClosed) {
    StreamKit streams;
    Wire& wire = streams.open();
    ASSERT_NE(streams.stream, nullptr);
    EXPECT_EQ(wire.fromServer, kStreamHead);
    EXPECT_TRUE(streams.stream->send("one,"));
    EXPECT_TRUE(streams.stream->send("two,"));
    streams.kit.settle();
    EXPECT_TRUE(streams.stream->send("three"));
    streams.kit.settle();
    EXPECT_EQ(wire.fromServer, kStreamHead + "4\r\none,\r\n4\r\ntwo,\r\n5\r\nthree\r\n");
    // A stream has no end of its own to wait for: it is never closed for idling.
    streams.kit.advance(1h);
    EXPECT_FALSE(wire.closed);

    streams.stream->send("last");
    streams.stream->close();
    EXPECT_FALSE(streams.stream->send("after"));
    streams.kit.settle();
    EXPECT_EQ(wire.fromServer,
              kStreamHead + "4\r\none,\r\n4\r\ntwo,\r\n5\r\nthree\r\n4\r\nlast\r\n0\r\n\r\n");
    EXPECT_TRUE(wire.shutDown);
    EXPECT_TRUE(wire.closed);
    EXPECT_TRUE(streams.notices->gone_);
    EXPECT_EQ(streams.kit.kit().connections(), 0u);
    EXPECT_EQ(streams.kit.stats().duration_count, 1u);
}

// The queue takes no more past its bound until what it holds has gone, and its bytes count in
// the kit's bound of held bytes until written.
TEST(Session, BoundsWhatAStreamQueuesAndSaysWhenItHasGone) {
    Limits limits = kept();
    limits.streamQueue = 20;
    limits.heldBytes = 1000;
    StreamKit streams(limits);
    Wire& wire = streams.open(kStreamHead.size());
    const std::size_t before = streams.kit.stats().held_bytes;
    // Each send is a chunk of 11 bytes.
    EXPECT_TRUE(streams.stream->send("123456"));
    streams.kit.settle();
    EXPECT_TRUE(streams.stream->canTake());
    EXPECT_TRUE(streams.stream->send("abcdef"));
    streams.kit.settle();
    EXPECT_FALSE(streams.stream->canTake());
    EXPECT_EQ(streams.kit.stats().held_bytes, before + 22);

    streams.kit.take(wire, 11);
    EXPECT_EQ(streams.notices->writable_, 0) << "half of it is still to go";
    streams.kit.take(wire, 11);
    EXPECT_EQ(streams.notices->writable_, 1);
    EXPECT_TRUE(streams.stream->canTake());
    EXPECT_EQ(wire.fromServer, kStreamHead + "6\r\n123456\r\n6\r\nabcdef\r\n");
    EXPECT_EQ(streams.kit.stats().held_bytes, before);

    // Past the kit's bound of held bytes nothing is queued.
    EXPECT_FALSE(streams.stream->send(std::string(limits.heldBytes - before, 'x')));
    EXPECT_EQ(streams.kit.stats().held_bytes, before);
}

// However its connection ends, the stream's listener is told once, its queue is given back and
// it takes nothing more.
TEST(Session, TellsAStreamWhenItsConnectionHasEnded) {
    enum class End { hangUp, slowClient, stop };
    for (const End end : {End::hangUp, End::slowClient, End::stop}) {
        SCOPED_TRACE(static_cast<int>(end));
        StreamKit streams;
        Wire& wire = streams.open(kStreamHead.size());
        const std::size_t before = streams.kit.stats().held_bytes;
        ASSERT_TRUE(streams.stream->send("queued"));
        streams.kit.settle();
        EXPECT_EQ(streams.kit.stats().held_bytes, before + 11);
        switch (end) {
        case End::hangUp:
            streams.kit.hangUp(wire);
            break;
        case End::slowClient: {
            // Past an answer's send deadline a stream's client is still waited for, up to the
            // stream's own.
            const Limits& limits = streams.kit.kit().limits();
            streams.kit.advance(limits.sendIdleTimeout);
            EXPECT_FALSE(wire.closed);
            streams.kit.advance(limits.streamIdleTimeout - limits.sendIdleTimeout - 1ms);
            EXPECT_FALSE(wire.closed);
            streams.kit.advance(1ms);
            EXPECT_EQ(streams.kit.drops(Drop::answerTimedOut), 1u);
            EXPECT_EQ(streams.kit.stats().dropped[static_cast<std::size_t>(DropCause::slowClient)],
                      1u);
            break;
        }
        case End::stop:
            // What was queued still goes out before the connection closes.
            streams.kit.kit().beginStop();
            streams.kit.kit().shutdownEach();
            streams.kit.settle();
            EXPECT_FALSE(wire.closed);
            EXPECT_FALSE(streams.notices->gone_);
            streams.kit.take(wire, SIZE_MAX);
            EXPECT_EQ(wire.fromServer, kStreamHead + "6\r\nqueued\r\n0\r\n\r\n");
            break;
        }
        EXPECT_TRUE(wire.closed);
        EXPECT_TRUE(streams.notices->gone_);
        EXPECT_EQ(streams.notices->why_,
                  end == End::slowClient ? StreamEnd::tooSlow : StreamEnd::ended);
        EXPECT_FALSE(streams.stream->send("more"));
        EXPECT_FALSE(streams.stream->canTake());
        EXPECT_EQ(streams.kit.kit().connections(), 0u);
        EXPECT_LE(streams.kit.stats().held_bytes, before);
    }
}

// A callback that takes a stream and then answers as usual sends that answer; the stream is let
// go and the connection kept.
TEST(Session, LetsGoAStreamThatWasNotAnswered) {
    StreamKit streams;
    streams.kit.onRequest = [&](Request& request) {
        streams.stream = request.stream(streams.notices);
        return false;
    };
    Wire& wire = streams.kit.connect();
    streams.kit.send(wire, get("/plain"));
    EXPECT_EQ(wire.fromServer, answer("/plain"));
    EXPECT_TRUE(streams.notices->gone_);
    EXPECT_FALSE(streams.stream->send("x"));
    EXPECT_FALSE(wire.closed);
}

} // namespace
} // namespace korvane::libhttp::test
