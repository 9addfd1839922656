#include "libhttp/Session.hpp"

#include "libhttp/Kit.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <new>
#include <string_view>
#include <utility>

namespace korvane::libhttp {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// Heads are read in small pieces, so that a half-sent head holds little memory.
constexpr std::size_t kHeadReadSize = 4096;
// A TLS record: a 5-byte header (type, version, length) and at most 16 KiB of payload.
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kMaxRecord = 16 * 1024;
constexpr unsigned char kHandshakeRecord = 0x16;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view view(const boost::beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

} // namespace

Session::Session(httplib_context& kit, std::unique_ptr<Transport> transport, Strands::Lease strand)
    : kit_(kit), limits_(kit.limits()), strand_(std::move(strand)), io_(std::move(transport)),
      buffer_(kBufferLimit), exchange_(kit.heldBytes(), kit.bodyBytes()) {}

Session::~Session() {
    // Left by a kit that stopped before the connection closed: its stream is told all the same.
    endStream();
    bufferBound().give(bufferHeld_);
}

void Completion::operator()(error_code ec, std::size_t bytes) const {
    Session& self = *session;
    // A closed connection takes no further step: what completes after its end only lets it go.
    if (self.state_ != Session::State::closed) {
        self.guard([&] { (self.*step)(ec, bytes); });
    }
}

Completion Session::then(void (Session::*step)(error_code, std::size_t)) {
    return {shared_from_this(), step};
}

template <class Step> void Session::guard(Step&& step) noexcept {
    try {
        step();
    } catch (...) {
        fail(std::current_exception());
    }
}

void Session::fail(std::exception_ptr error) noexcept {
    kit_.drops().record(error);
    request_.screened = false;
    if (state_ == State::closed) {
        return;
    }
    // A request whose answer has not started is told why; the connection closes after it.
    if (!answerOnItsWay() && exchange_.answerable()) {
        try {
            refuse(kOutOfResources);
            return;
        } catch (...) {
            // Not even that: the connection just closes.
        }
    }
    close();
}

HeldBytes& Session::bufferBound() {
    return marked_ ? kit_.heldBytes() : kit_.unprovenBytes();
}

void Session::mark(bool marked) noexcept {
    if (marked == marked_) {
        return;
    }
    // What the buffer holds moves to the other bound: nothing new is held, so nothing is refused.
    HeldBytes& from = bufferBound();
    marked_ = marked;
    bufferBound().add(bufferHeld_);
    from.give(bufferHeld_);
}

bool Session::countBuffer() {
    HeldBytes& held = bufferBound();
    const std::size_t holds = buffer_.capacity() + (state_ != State::hello ? kTlsState : 0);
    if (holds > bufferHeld_) {
        if (!held.take(holds - bufferHeld_)) {
            return false;
        }
    } else {
        held.give(bufferHeld_ - holds);
    }
    bufferHeld_ = holds;
    return true;
}

void Session::setDeadline(Clock::time_point deadline) {
    timedOut_ = false;
    deadline_ = deadline;
    // A later deadline waits for the timer to come round; only an earlier one moves it, which
    // cancels the wait in progress, whose handler then waits again.
    if (deadline < io_->expiry()) {
        io_->expiresAt(deadline);
    }
}

void Session::watchDeadline() {
    io_->wait(then(&Session::onTimer));
}

void Session::onTimer(error_code, std::size_t) {
    if (deadline_ <= io_->now()) {
        if (withTheKit()) {
            if (kit_.withdraw(*this)) {
                // No callback slot freed in time: the client is told to come back.
                refuse(kSlotWaitTimedOut);
            } else {
                // The callback runs: it sets the next deadline when it ends.
                deadline_ = Clock::time_point::max();
            }
        } else if (timedOut_) {
            // Passed again with nothing done: the operation was lost to an exception inside the
            // engine, so the connection just closes.
            close();
            return;
        } else {
            // The handler of the operation cancelled here sets the next deadline.
            timedOut_ = true;
            deadline_ = io_->now() + limits_.linger;
            io_->cancel();
        }
    }
    io_->expiresAt(deadline_);
    watchDeadline();
}

void Session::start() {
    guard([this] {
        std::string address;
        unsigned short port = 0;
        if (io_->peer(address, port)) {
            if (address.find(':') != std::string::npos) {
                address = "[" + address + "]";
            }
            exchange_.setClient(address + ":" + std::to_string(port));
        }
        // Until a callback names it, the client is its address.
        client_ = kit_.client("address " + address);
        exchange_.setShare(client_->bytes);
        deadline_ = io_->now() + limits_.headTimeout;
        io_->expiresAt(deadline_);
        watchDeadline();
        hello_.resize(kRecordHeader);
        readHello();
    });
}

void Session::readHello() {
    io_->readRaw(net::buffer(hello_.data() + helloFill_, hello_.size() - helloFill_),
                 then(&Session::onHelloRead));
}

void Session::onHelloRead(error_code ec, std::size_t bytes) {
    if (ec) {
        if (timedOut_) {
            kit_.drops().record(Drop::handshakeTimedOut, "");
        } else if (helloFill_ == 0) {
            kit_.drops().record(Drop::closedBeforeHead, "");
        } else {
            kit_.drops().record(Drop::handshakeFailed, ec.message());
        }
        close();
        return;
    }
    helloFill_ += bytes;
    if (helloFill_ == kRecordHeader && hello_.size() == kRecordHeader &&
        static_cast<unsigned char>(hello_[0]) == kHandshakeRecord) {
        const std::size_t length =
            static_cast<unsigned char>(hello_[3]) << 8 | static_cast<unsigned char>(hello_[4]);
        // Anything else is left to OpenSSL to refuse.
        if (length <= kMaxRecord) {
            hello_.resize(kRecordHeader + length);
        }
    }
    if (helloFill_ < hello_.size()) {
        readHello();
        return;
    }
    io_->startTls();
    enter(State::handshaking);
    if (!countBuffer()) {
        kit_.drops().record(Drop::handshakeFailed, "no room for its TLS state");
        close();
        return;
    }
    io_->handshake(net::buffer(hello_), then(&Session::onHandshake));
}

void Session::onHandshake(error_code ec, std::size_t) {
    hello_ = std::string();
    if (ec) {
        std::string_view detail;
        const CertificateFault fault = io_->certificateFault(ec, detail);
        if (timedOut_) {
            kit_.drops().record(Drop::handshakeTimedOut, "");
        } else if (fault == CertificateFault::missing) {
            kit_.drops().record(Drop::certificateMissing, "");
        } else if (fault == CertificateFault::refused) {
            kit_.drops().record(Drop::certificateRefused, detail);
        } else {
            kit_.drops().record(Drop::handshakeFailed, ec.message());
        }
        close();
        return;
    }
    peer_ = io_->peerCertificate();
    nextRequest();
}

void Session::nextRequest() {
    // A stream opened by a callback that then answered otherwise.
    endStream();
    exchange_.begin();
    request_ = {};
    if (requests_ == 0) {
        // The deadline of the first head runs from the accept.
        enter(State::readingHead);
    } else {
        // A kept connection waits idle for the next one.
        enter(State::idle);
        idleSince_.store(io_->now().time_since_epoch().count(), std::memory_order_relaxed);
        setDeadline(io_->now() + limits_.keepAliveTimeout);
        if (buffer_.size() == 0) {
            buffer_.shrink_to_fit();
            countBuffer();
        }
    }
    parseHead();
}

void Session::parseHead() {
    // Bytes already received (a pipelined request) are parsed before more are read.
    if (buffer_.size() != 0) {
        if (state_ == State::idle) {
            enter(State::readingHead);
            setDeadline(io_->now() + limits_.headTimeout);
        }
        RequestParser& parser = exchange_.parser();
        buffer_.consume(parser.putHead(view(buffer_)));
        if (const Refusal* refusal = parser.refusal()) {
            refuseMalformed(*refusal);
            return;
        }
        if (parser.headDone()) {
            onHead();
            return;
        }
    }
    const std::size_t room =
        RequestParser::kHeadLimit + 1 - std::min(buffer_.size(), RequestParser::kHeadLimit);
    const std::size_t want = std::min(room, kHeadReadSize);
    // A head never needs more room than its limit, however the buffer would grow otherwise.
    buffer_.max_size(std::max(RequestParser::kHeadLimit + 1, buffer_.size() + want));
    const auto space = buffer_.prepare(want);
    if (!countBuffer()) {
        refuse(kHeldBytesPassed);
        return;
    }
    io_->readSome(space, then(&Session::onHeadRead));
}

void Session::onHeadRead(error_code ec, std::size_t bytes) {
    if (ec) {
        if (state_ == State::idle) {
            // A kept connection that the client closed, or that stayed idle too long.
            if (timedOut_) {
                closeGracefully();
            } else {
                close();
            }
        } else if (timedOut_) {
            kit_.drops().record(Drop::headTimedOut, "");
            refuse({status::kRequestTimeout, "request head not received in time"});
        } else {
            kit_.drops().record(Drop::closedBeforeHead, ec.message());
            close();
        }
        return;
    }
    buffer_.commit(bytes);
    parseHead();
}

void Session::onHead() {
    ++requests_;
    const RequestParser& parser = exchange_.parser();
    headReceived_ = io_->now();
    startBodyClock();
    // A client that waits for "100 Continue" sends its body only once the request is not
    // refused on its head; a body larger than what is read before the callback runs is not read
    // either before then. A connection not marked has each request judged on its head before any
    // of its body is held, and so has every request while all the
    // callback slots are taken, so that a refusal does not wait for one.
    const bool bodyOnItsWay = !parser.bodyDone() && (parser.expectsContinue() ||
                                                     exchange_.info().content_length >
                                                         static_cast<long long>(kPrefetchLimit));
    if (bodyOnItsWay || (kit_.headChecks() && (!marked_ || kit_.slotsFull()))) {
        request_.screened = !bodyOnItsWay;
        handOver(true);
        return;
    }
    startBody();
}

void Session::startBody() {
    if (exchange_.parser().bodyDone()) {
        handOver(false);
        return;
    }
    bodyLimit_ = kPrefetchLimit;
    enter(State::readingBody);
    readBody();
}

void Session::readBody() {
    // A body announced beyond what its client may hold now is refused before any of it travels.
    const long long announced = exchange_.info().content_length;
    if (announced > 0 &&
        !exchange_.mayHold(std::min(static_cast<std::size_t>(announced), bodyLimit_))) {
        refuse(kHeldBytesPassed);
        return;
    }
    takeBody();
}

void Session::enter(State state) {
    state_ = state;
    // A closing connection shows what it was doing until it is gone.
    if (state == State::closing || state == State::closed) {
        return;
    }
    Phase phase = Phase::waiting;
    switch (state) {
    case State::hello:
    case State::handshaking:
        phase = Phase::handshaking;
        break;
    case State::readingHead:
    case State::readingBody:
    case State::checking:
    case State::continuing:
        phase = Phase::reading;
        break;
    case State::idle:
        phase = Phase::idle;
        break;
    default:
        break;
    }
    phase_.store(phase, std::memory_order_relaxed);
}

void Session::startBodyClock() {
    bodyPaid_ = io_->now() + limits_.bodyIdleTimeout;
    bodyCredited_ = exchange_.parser().bodyBytes();
}

Session::Clock::time_point Session::bodyDeadline() {
    // A body must keep coming at a minimum rate once a pause's length has passed. Each decoded
    // byte pays for 1/minimumRate s, but never for more than a pause beyond now: bytes sent
    // early buy no time later, and chunk framing, which is not body, buys none at all.
    const std::uint64_t decoded = exchange_.parser().bodyBytes();
    const auto paid = std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds((decoded - bodyCredited_) * 1'000'000'000 / limits_.minimumRate));
    bodyCredited_ = decoded;
    bodyPaid_ = std::min(bodyPaid_ + paid, io_->now() + limits_.bodyIdleTimeout);
    return bodyPaid_;
}

void Session::takeBody() {
    std::size_t consumed = 0;
    const Exchange::Body body = exchange_.decodeBody(view(buffer_), bodyLimit_, consumed);
    buffer_.consume(consumed);
    switch (body) {
    case Exchange::Body::refused:
        refuseMalformed(*exchange_.parser().refusal());
        return;
    case Exchange::Body::overBound:
        refuse(kHeldBytesPassed);
        return;
    case Exchange::Body::done:
        handOver(false);
        return;
    case Exchange::Body::full:
        if (bodyLimit_ == RequestParser::kBodyLimit) {
            refuse(kPayloadTooLarge);
        } else {
            handOver(true);
        }
        return;
    case Exchange::Body::more:
        break;
    }
    setDeadline(bodyDeadline());
    buffer_.max_size(kBufferLimit);
    const auto space = buffer_.prepare(kReadSize);
    if (!countBuffer()) {
        refuse(kHeldBytesPassed);
        return;
    }
    io_->readSome(space, then(&Session::onBodyRead));
}

void Session::onBodyRead(error_code ec, std::size_t bytes) {
    if (ec) {
        if (timedOut_) {
            kit_.drops().record(Drop::bodyTimedOut, "");
            refuse({status::kRequestTimeout, "request body not received in time"});
        } else {
            kit_.drops().record(Drop::closedBeforeHead, "in the body: " + ec.message());
            close();
        }
        return;
    }
    buffer_.commit(bytes);
    takeBody();
}

void Session::checked(bool answered) {
    const bool headOnly = std::exchange(request_.screened, false);
    guard([this, answered, headOnly] {
        if (state_ == State::closed) {
            return;
        }
        if (answered || exchange_.kitAnswered()) {
            // Refused on its head: the rest of the body is never read, so the connection closes.
            sendAnswer();
            return;
        }
        if (headOnly) {
            startBody();
            return;
        }
        const long long announced = exchange_.info().content_length;
        if (announced > static_cast<long long>(RequestParser::kBodyLimit)) {
            refuse(kPayloadTooLarge);
            return;
        }
        bodyLimit_ = RequestParser::kBodyLimit;
        if (!exchange_.parser().expectsContinue()) {
            enter(State::readingBody);
            readBody();
            return;
        }
        if (!exchange_.mayHold(static_cast<std::size_t>(std::max(announced, 0LL)))) {
            refuse(kHeldBytesPassed);
            return;
        }
        enter(State::continuing);
        setDeadline(io_->now() + limits_.sendIdleTimeout);
        io_->write(net::buffer(kContinue.data(), kContinue.size()),
                   then(&Session::onContinueWritten));
    });
}

void Session::onContinueWritten(error_code ec, std::size_t) {
    if (ec) {
        close();
        return;
    }
    enter(State::readingBody);
    startBodyClock();
    takeBody();
}

void Session::handOver(bool check) {
    if (!check && !request_.checked && kit_.headChecks() && kit_.slotsFull()) {
        // Its body came while the slots filled: a refusal made from its head need not wait.
        request_.screened = true;
        check = true;
    }
    request_.checked = request_.checked || check;
    // A check made before its body has come leaves the connection reading.
    enter(exchange_.parser().bodyDone() ? State::inCallback : State::checking);
    if (kit_.dispatch(shared_from_this(),
                      check ? httplib_context::Step::check : httplib_context::Step::answer)) {
        // Queued for a slot: answered 503 when none frees in time.
        enter(State::waitingForSlot);
        setDeadline(io_->now() + limits_.slotTimeout);
    }
}

bool Session::authorize() noexcept {
    request_.granted = true;
    return request_.screened;
}

void Session::identify(std::string_view key) {
    // Apart from the addresses, which name clients until then.
    constexpr std::string_view kNamed = "token ";
    if (client_ && client_->key.size() == kNamed.size() + key.size() &&
        client_->key.starts_with(kNamed) && client_->key.ends_with(key)) {
        return;
    }
    std::shared_ptr<Client> named = kit_.client(std::string(kNamed).append(key));
    // Its place at the cap counted for the client it had.
    if (marked_) {
        kit_.unprove(*this);
        mark(false);
    }
    exchange_.setShare(named->bytes);
    client_ = std::move(named);
}

void Session::judgeMark() {
    const bool granted = std::exchange(request_.granted, false);
    if (exchange_.kitAnswered()) {
        return;
    }
    const int status = exchange_.status();
    try {
        if (!marked_ && granted && status >= 200 && status < 400) {
            mark(kit_.prove(*this));
        } else if (marked_ && status == 401) {
            // A token that no longer passes (expired, or another one that never did).
            kit_.unprove(*this);
            mark(false);
        }
    } catch (...) {
        // Only the lock of the kit's lists can fail: the connection keeps its place.
    }
}

void Session::finish(bool answered) {
    guard([this, answered] {
        if (!answered) {
            exchange_.refuse({status::kNotFound, "nothing handles this request"});
        }
        sendAnswer();
    });
}

void Session::refuseMalformed(const Refusal& refusal) {
    kit_.drops().record(Drop::headRefused, std::string(refusal.status) + ": " + refusal.message);
    if (!exchange_.parser().headDone()) {
        // A head refused before its end is a request all the same, received as far as it goes.
        headReceived_ = io_->now();
    }
    refuse(refusal);
}

void Session::refuse(const Refusal& refusal) {
    exchange_.refuse(refusal);
    sendAnswer();
}

void Session::sendAnswer(bool streaming) {
    if (state_ == State::closed) {
        return;
    }
    judgeMark();
    const RequestParser& parser = exchange_.parser();
    // The bytes after a body that was not read to its end are not a request, and the kit's own
    // answers are for requests it could not make sense of.
    const bool keep = !streaming && limits_.keepAliveTimeout.count() > 0 && parser.headDone() &&
                      parser.bodyDone() && parser.keepAlive() && !exchange_.kitAnswered() &&
                      requests_ < limits_.maxRequests && !kit_.stopping();
    enter(streaming ? State::streaming : keep ? State::answering : State::answeringLast);
    if (streaming) {
        exchange_.announceChunked();
    }
    exchange_.endAnswer(!keep);
    if (exchange_.answer().empty()) {
        closeGracefully();
        return;
    }
    sent_ = 0;
    writeAnswer();
}

void Session::writeAnswer() {
    // The client must keep taking the answer: each send restarts the deadline.
    setDeadline(io_->now() + limits_.sendIdleTimeout);
    const std::string_view rest = exchange_.answer().substr(sent_);
    io_->writeSome(net::buffer(rest.data(), rest.size()), then(&Session::onAnswerWritten));
}

void Session::onAnswerWritten(error_code ec, std::size_t bytes) {
    if (ec) {
        if (timedOut_) {
            kit_.drops().record(Drop::answerTimedOut, "");
        }
        close();
        return;
    }
    sent_ += bytes;
    if (sent_ < exchange_.answer().size()) {
        writeAnswer();
        return;
    }
    if (state_ == State::streaming) {
        startStream();
        return;
    }
    countDuration();
    if (state_ == State::answering && !kit_.stopping()) {
        nextRequest();
    } else {
        closeGracefully();
    }
}

void Session::displace(Drop why) {
    if (state_ != State::closed) {
        kit_.drops().record(why, "");
        close();
    }
}

void Session::shutdown() {
    guard([this] {
        if (state_ == State::closed) {
            return;
        }
        if (withTheKit()) {
            if (kit_.withdraw(*this)) {
                refuse(kStopping);
            }
            return;
        }
        if (state_ == State::streaming) {
            // Its handler's code has been told to end it before: what is queued goes, then the
            // connection closes.
            stream_->close();
            writeStream();
            return;
        }
        if (state_ != State::answering && state_ != State::answeringLast) {
            close();
        }
    });
}

std::shared_ptr<AnswerStream> Session::openStream(std::shared_ptr<StreamListener> listener) {
    endStream();
    stream_ = std::make_shared<StreamedAnswer>(weak_from_this(), strand_.strand(), kit_.heldBytes(),
                                               client_, limits_.streamQueue, std::move(listener));
    return stream_;
}

void Session::streamAnswer() {
    guard([this] {
        if (!stream_ || exchange_.kitAnswered() || exchange_.answer().empty()) {
            // No head to stream after: answered as any other request.
            endStream();
            sendAnswer();
            return;
        }
        sendAnswer(true);
    });
}

void Session::streamMore() {
    if (state_ != State::closed) {
        guard([this] { writeStream(); });
    }
}

void Session::startStream() {
    stream_->begin();
    readWhileStreaming();
    writeStream();
}

void Session::writeStream() {
    if (state_ != State::streaming || streamWriting_) {
        return;
    }
    for (;;) {
        bool notify = false;
        switch (stream_->take(streamOut_, notify)) {
        case StreamedAnswer::Take::bytes:
            streamWriting_ = true;
            streamSent_ = 0;
            writeStreamed();
            return;
        case StreamedAnswer::Take::closed:
            closeGracefully();
            return;
        case StreamedAnswer::Take::nothing:
            break;
        }
        // Nothing to send: no deadline until there is.
        setDeadline(Clock::time_point::max());
        if (!notify) {
            return;
        }
        // The listener may queue more at once.
        stream_->notifyWritable();
    }
}

void Session::writeStreamed() {
    // As for any answer, the client must keep taking it, at a stream's own pace.
    setDeadline(io_->now() + limits_.streamIdleTimeout);
    const std::string_view rest = std::string_view(streamOut_).substr(streamSent_);
    io_->writeSome(net::buffer(rest.data(), rest.size()), then(&Session::onStreamWritten));
}

void Session::onStreamWritten(error_code ec, std::size_t bytes) {
    if (ec) {
        if (timedOut_) {
            kit_.drops().record(Drop::answerTimedOut, "");
        }
        close();
        return;
    }
    streamSent_ += bytes;
    if (streamSent_ < streamOut_.size()) {
        writeStreamed();
        return;
    }
    streamWriting_ = false;
    writeStream();
}

void Session::readWhileStreaming() {
    // The client sends nothing more; a read that ends tells that it has gone.
    buffer_.consume(buffer_.size());
    buffer_.max_size(kBufferLimit);
    const auto space = buffer_.prepare(kHeadReadSize);
    if (!countBuffer()) {
        close();
        return;
    }
    io_->readSome(space, then(&Session::onStreamRead));
}

void Session::onStreamRead(error_code ec, std::size_t) {
    if (ec) {
        // Only a write has a deadline: one that passed cancelled this read too.
        if (timedOut_) {
            kit_.drops().record(Drop::answerTimedOut, "");
        }
        close();
        return;
    }
    readWhileStreaming();
}

void Session::endStream(StreamEnd why) noexcept {
    if (stream_) {
        std::exchange(stream_, nullptr)->end(why);
    }
}

void Session::abort() {
    close();
}

void Session::countDuration() noexcept {
    if (headReceived_ != kCounted) {
        kit_.durations().add(io_->now() - std::exchange(headReceived_, kCounted));
    }
}

void Session::closeGracefully() {
    if (state_ == State::closed) {
        return;
    }
    if (state_ == State::hello) {
        close();
        return;
    }
    // Sends close_notify and waits a moment for the client's, so that the answer is not cut off
    // by a reset while the client still sends a body nobody reads.
    enter(State::closing);
    setDeadline(io_->now() + limits_.linger);
    io_->shutdown(then(&Session::onShutdown));
}

void Session::onShutdown(error_code, std::size_t) {
    close();
}

void Session::close() noexcept {
    if (state_ == State::closed) {
        return;
    }
    if (answerOnItsWay()) {
        countDuration();
    }
    // While streaming only a write has a deadline: one that passed is a client too slow.
    const bool tooSlow = timedOut_ && state_ == State::streaming;
    enter(State::closed);
    endStream(tooSlow ? StreamEnd::tooSlow : StreamEnd::ended);
    io_->cancelTimer();
    // Out of the kit's count before the client can see the end.
    kit_.unregister(*this);
    io_->close();
}

} // namespace korvane::libhttp
