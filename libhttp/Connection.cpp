/*
 * Serves one request on one TLS connection, then closes it. The first TLS record, handshake, head
 * and start of the body are read by a chain of asynchronous handlers on the socket's executor,
 * until handOver() dispatches the connection to a worker. The worker uses the blocking read() and
 * write(), whose socket operations await() runs on that executor, and finish() passes the
 * connection back to send pending_ and close. idle_ is cleared when the reading phase ends, and
 * closed_ makes late handlers return without acting.
 */
#include "libhttp/Connection.hpp"

#include "libhttp/Kit.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <string_view>

namespace korvane::libhttp {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// Heads are read in small pieces, so that a half-sent head holds little memory.
constexpr std::size_t kHeadReadSize = 4096;
constexpr std::size_t kReadSize = 16 * 1024;
// First size of the prefetch buffer, which doubles whenever it is full, up to kPrefetchLimit.
constexpr std::size_t kPrefetchStart = 4096;
// A TLS record: a 5-byte header (type, version, length) and at most 16 KiB of payload.
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kMaxRecord = 16 * 1024;
constexpr unsigned char kHandshakeRecord = 0x16;

// The view is valid only until the buffer is next changed, since prepare() may move the bytes.
std::string_view view(const boost::beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

std::string responseFor(const Refusal& refusal) {
    return "HTTP/1.1 " + std::string(refusal.status) +
           "\r\nContent-Length: " + std::to_string(refusal.message.size()) +
           "\r\nContent-Type: text/plain;charset=utf-8\r\nConnection: close\r\n\r\n" +
           refusal.message;
}

} // namespace

// The timer shares the socket's executor, so deadlines and I/O handlers run on the same one.
Connection::Connection(httplib_context& kit, Socket socket)
    : kit_(kit), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

// The connection must already be held by a shared_ptr, because the handlers keep it alive through
// shared_from_this(). This one deadline covers the first record, the handshake and the whole head:
// sending bytes slowly does not extend it.
void Connection::start() {
    timer_.expires_after(kHeadTimeout);
    timer_.async_wait([self = shared_from_this()](error_code ec) { self->onDeadline(ec); });
    hello_.resize(kRecordHeader);
    readHello();
}

// Does not close or answer itself: cancelling makes the pending operation fail, and its handler
// sees timedOut_ and picks the response. idle_ is tested as well as ec because a timer that
// expired just before it was cancelled still reports success.
void Connection::onDeadline(error_code ec) {
    if (ec || closed_ || !idle_) {
        return;
    }
    timedOut_ = true;
    socket_.cancel(ec);
}

// Asks for no more than hello_ has room for, so bytes after the first record stay in the socket
// for the TLS stream.
void Connection::readHello() {
    socket_.async_read_some(net::buffer(hello_.data() + helloFill_, hello_.size() - helloFill_),
                            [self = shared_from_this()](error_code ec, std::size_t bytes) {
                                self->onHelloRead(ec, bytes);
                            });
}

void Connection::onHelloRead(error_code ec, std::size_t bytes) {
    if (closed_) {
        return;
    }
    if (ec) {
        if (timedOut_) {
            // No answer is sent on a handshake timeout, as there is no TLS session yet to carry
            // it.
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
    // The size test makes this happen once, while hello_ still has room for the header alone.
    // Length bytes 02 00 give 512, so hello_ grows to 517 bytes and reading goes on until they are
    // filled.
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
    // The TLS stream is created only now, so a client that has not completed its first record does
    // not occupy one. The bytes already read are passed to the handshake, which would otherwise
    // miss them.
    tls_.emplace(socket_, kit_.tls());
    tls_->async_handshake(net::ssl::stream_base::server, net::buffer(hello_),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                              // The handshake reads hello_ through a buffer that does not own it,
                              // so the string is left alone until this handler runs.
                              self->hello_ = std::string();
                              self->onHandshake(ec);
                          });
}

void Connection::onHandshake(error_code ec) {
    if (closed_) {
        return;
    }
    if (ec) {
        if (timedOut_) {
            kit_.drops().record(Drop::handshakeTimedOut, "");
        } else {
            kit_.drops().record(Drop::handshakeFailed, ec.message());
        }
        close();
        return;
    }
    readHead();
}

// The room is at least 1 byte, even with kHeadLimit bytes buffered. A read into an empty buffer
// would complete at once with nothing, and the head would make no progress.
void Connection::readHead() {
    const std::size_t room =
        RequestParser::kHeadLimit + 1 - std::min(buffer_.size(), RequestParser::kHeadLimit);
    tls_->async_read_some(buffer_.prepare(std::min(room, kHeadReadSize)),
                          [self = shared_from_this()](error_code ec, std::size_t bytes) {
                              self->onHeadRead(ec, bytes);
                          });
}

void Connection::onHeadRead(error_code ec, std::size_t bytes) {
    if (closed_) {
        return;
    }
    if (ec) {
        if (timedOut_) {
            kit_.drops().record(Drop::headTimedOut, "");
            refuse({"408 Request Timeout", "request head not received in time"});
        } else {
            kit_.drops().record(Drop::closedBeforeHead, ec.message());
            close();
        }
        return;
    }
    buffer_.commit(bytes);
    // What putHead does not take stays in buffer_, where prefetch() and read() find the start of
    // the body.
    buffer_.consume(parser_.putHead(view(buffer_)));
    if (const Refusal* refusal = parser_.refusal()) {
        recordRefusal(*refusal);
        refuse(*refusal);
        return;
    }
    if (!parser_.headDone()) {
        readHead();
        return;
    }
    // A client that waits for "100 Continue" gets it only when the callback reads the body; a body
    // beyond the limit is left to the callback to refuse.
    const long long length = parser_.info().content_length;
    // A negative length means that none is known. The limit is cast so that the comparison stays
    // signed and such a length passes. A known length of 100 gets a buffer of 100 bytes, an
    // unknown one starts with kPrefetchStart.
    if (!parser_.bodyDone() && !parser_.expectsContinue() &&
        length <= static_cast<long long>(RequestParser::kBodyLimit)) {
        bodyStart_ = Clock::now();
        // Grown as the body comes, so that a client that announces much and sends little holds
        // little.
        prefetched_.resize(length < 0 ? kPrefetchStart
                                      : std::min<std::size_t>(length, kPrefetchStart));
        prefetch();
        return;
    }
    handOver();
}

void Connection::handOver() {
    // From here on evict() and a late onDeadline() leave the connection alone.
    idle_ = false;
    timer_.cancel();
    // Room for a usual answer, taken here so that the worker need not allocate it and the I/O
    // thread that releases it also took it.
    pending_.reserve(kAnswerReserve);
    // Comes last, since the worker may start at once and then uses the same members.
    kit_.dispatch(shared_from_this());
}

// bodyStart_ must be set before the call. The division counts whole seconds: after ten times
// kMinimumRate bytes, the second limit lies ten seconds later than at the start.
Connection::Clock::time_point Connection::bodyDeadline() const {
    // A body must keep coming, and at a minimum rate once a few seconds have passed.
    return std::min(Clock::now() + kBodyIdleTimeout,
                    *bodyStart_ + kBodyIdleTimeout +
                        std::chrono::seconds(bodyBytes_ / kMinimumRate));
}

// Decodes what is buffered before it reads again. The loop ends by refusing, by handing over when
// the body is complete or kPrefetchLimit is reached, or by waiting for more input when the parser
// can do nothing further.
void Connection::prefetch() {
    for (;;) {
        std::size_t produced = 0;
        buffer_.consume(parser_.putBody(view(buffer_), prefetched_.data() + prefetchedFill_,
                                        prefetched_.size() - prefetchedFill_, produced));
        prefetchedFill_ += produced;
        if (const Refusal* refusal = parser_.refusal()) {
            recordRefusal(*refusal);
            refuse(*refusal);
            return;
        }
        const bool full = prefetchedFill_ == prefetched_.size();
        if (parser_.bodyDone() || (full && prefetched_.size() == kPrefetchLimit)) {
            // Trimmed to what was filled, because read() takes the size as the number of bytes it
            // can deliver.
            prefetched_.resize(prefetchedFill_);
            handOver();
            return;
        }
        if (full) {
            prefetched_.resize(std::min(2 * prefetched_.size(), kPrefetchLimit));
        } else if (produced == 0 || buffer_.size() == 0) {
            break;
        }
    }
    // Setting a new expiry cancels the earlier wait, so the first pass replaces the head deadline
    // and later ones move the body deadline.
    timer_.expires_at(bodyDeadline());
    timer_.async_wait([self = shared_from_this()](error_code ec) { self->onDeadline(ec); });
    tls_->async_read_some(buffer_.prepare(kReadSize),
                          [self = shared_from_this()](error_code ec, std::size_t bytes) {
                              self->onBodyRead(ec, bytes);
                          });
}

void Connection::onBodyRead(error_code ec, std::size_t bytes) {
    if (closed_) {
        return;
    }
    if (ec) {
        if (timedOut_) {
            kit_.drops().record(Drop::bodyTimedOut, "");
            refuse({"408 Request Timeout", "request body not received in time"});
        } else {
            kit_.drops().record(Drop::closedBeforeHead, "in the body: " + ec.message());
            close();
        }
        return;
    }
    buffer_.commit(bytes);
    bodyBytes_ += bytes;
    prefetch();
}

void Connection::recordRefusal(const Refusal& refusal) {
    kit_.drops().record(Drop::headRefused, std::string(refusal.status) + ": " + refusal.message);
}

// For refusals before the hand-over, when the executor may send at once. answer() is the worker's
// counterpart and only stores the text.
void Connection::refuse(const Refusal& refusal) {
    idle_ = false;
    pending_ = responseFor(refusal);
    sendPendingAndClose();
}

void Connection::sendPendingAndClose() {
    if (closed_) {
        return;
    }
    if (pending_.empty() || failed_) {
        closeGracefully();
        return;
    }
    timer_.expires_at(writeDeadline(pending_.size()));
    // onDeadline would ignore this timer, as idle_ is false by now, so the handler closes
    // directly. That also ends a write still in progress.
    timer_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) {
            self->close();
        }
    });
    // The write refers to pending_ without copying it, so pending_ must not change until the
    // handler runs.
    net::async_write(*tls_, net::buffer(pending_),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                         if (ec) {
                             self->close();
                         } else {
                             self->closeGracefully();
                         }
                     });
}

// Spares a connection that was handed over or is being answered; abort() closes in any state.
void Connection::evict() {
    if (!closed_ && idle_) {
        kit_.drops().record(Drop::evicted, "");
        close();
    }
}

void Connection::abort() {
    close();
}

void Connection::closeGracefully() {
    if (closed_) {
        return;
    }
    if (!tls_) {
        close();
        return;
    }
    // Sends close_notify and waits a moment for the client's, so that the answer is not cut off
    // by a reset while the client still sends a body nobody reads.
    timer_.cancel();
    timer_.expires_after(kLinger);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) {
            self->close();
        }
    });
    tls_->async_shutdown([self = shared_from_this()](error_code) { self->close(); });
}

// May be called repeatedly, as several handlers can end here: the flag lets the first call
// through, so the kit is told once. Socket errors are ignored because the client may already be
// gone.
void Connection::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    idle_ = false;
    timer_.cancel();
    error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
    kit_.unregister(*this);
}

// Runs one asynchronous operation for the worker and blocks until it is done. That wait is what
// allows the posted handler to refer to initiate and to the caller's buffers. It must not be
// called on the executor's only thread, which could then never complete the operation.
template <class Initiate>
Connection::Outcome Connection::await(Clock::time_point deadline, const Initiate& initiate) {
    completed_ = false;
    // The worker holds the connection and waits here until the operation completes, so the
    // handlers need not.
    net::post(socket_.get_executor(), [this, deadline, &initiate] {
        if (closed_) {
            // Without this completion the worker would wait for ever on a connection closed in the
            // meantime.
            complete({net::error::operation_aborted, 0, false});
            return;
        }
        timedOut_ = false;
        timer_.expires_at(deadline);
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec && !self->closed_) {
                self->timedOut_ = true;
                self->socket_.cancel(ec);
            }
        });
        initiate([this](error_code ec, std::size_t bytes) {
            timer_.cancel();
            // An operation that succeeded just as the deadline passed still counts as a success.
            complete({ec, bytes, ec && timedOut_});
        });
    });
    std::unique_lock lock(completion_);
    // The predicate covers a completion that came before this wait, as well as spurious wake-ups.
    completedSignal_.wait(lock, [this] { return completed_; });
    return outcome_;
}

void Connection::complete(const Outcome& outcome) {
    const std::lock_guard lock(completion_);
    outcome_ = outcome;
    completed_ = true;
    completedSignal_.notify_one();
}

// Whole seconds only: a length below kMinimumRate gets just kWriteGrace.
Connection::Clock::time_point Connection::writeDeadline(std::size_t length) const {
    return Clock::now() + kWriteGrace + std::chrono::seconds(length / kMinimumRate);
}

// Sends pending_ and then more in one operation, which keeps their order and avoids copying more.
// After a failure failed_ stays set, and later reads and writes return -1.
bool Connection::flush(std::string_view more) {
    const std::array<net::const_buffer, 2> buffers{net::buffer(pending_),
                                                   net::buffer(more.data(), more.size())};
    const Outcome outcome = await(writeDeadline(pending_.size() + more.size()), [&](auto handler) {
        net::async_write(*tls_, buffers, std::move(handler));
    });
    pending_.clear();
    if (outcome.ec) {
        failed_ = true;
        return false;
    }
    return true;
}

// Returns the number of bytes delivered, possibly fewer than asked for, 0 at the end of the body
// and -1 on failure.
int Connection::read(char* buffer, std::size_t length) {
    if (failed_ || kitAnswered_) {
        return -1;
    }
    if (length == 0) {
        return 0;
    }
    length = std::min<std::size_t>(length, INT_MAX);
    if (prefetchedRead_ < prefetched_.size()) {
        const std::size_t n = std::min(length, prefetched_.size() - prefetchedRead_);
        std::copy_n(prefetched_.data() + prefetchedRead_, n, buffer);
        prefetchedRead_ += n;
        return static_cast<int>(n);
    }
    // Tested only after the prefetched bytes are used up, because the parser may have finished
    // while some of them were still undelivered.
    if (parser_.bodyDone()) {
        return 0;
    }
    // Sent at most once, and not after the callback has written, as it would then land inside the
    // answer.
    if (parser_.expectsContinue() && !continued_ && !written_) {
        continued_ = true;
        if (!flush("HTTP/1.1 100 Continue\r\n\r\n")) {
            return -1;
        }
    }
    // What the callback wrote so far goes out before it waits for the client.
    if (!pending_.empty() && !flush({})) {
        return -1;
    }
    // Still unset when the body was not prefetched. Starting the clock here keeps the callback's
    // time before its first read from counting against the client.
    if (!bodyStart_) {
        bodyStart_ = Clock::now();
    }
    for (;;) {
        std::size_t produced = 0;
        buffer_.consume(parser_.putBody(view(buffer_), buffer, length, produced));
        if (const Refusal* refusal = parser_.refusal()) {
            recordRefusal(*refusal);
            answer(*refusal);
            return -1;
        }
        if (produced > 0) {
            return static_cast<int>(produced);
        }
        if (parser_.bodyDone()) {
            return 0;
        }
        const Outcome outcome = await(bodyDeadline(), [&](auto handler) {
            tls_->async_read_some(buffer_.prepare(kReadSize), std::move(handler));
        });
        // failed_ stays false on a timeout, so finish() can still send the 408. Other errors set
        // it, and nothing more is sent.
        if (outcome.timedOut) {
            kit_.drops().record(Drop::bodyTimedOut, "");
            answer({"408 Request Timeout", "request body not received in time"});
            return -1;
        }
        if (outcome.ec) {
            failed_ = true;
            return -1;
        }
        buffer_.commit(outcome.bytes);
        bodyBytes_ += outcome.bytes;
    }
}

// Stores the data while it fits. With pending_ 10 bytes short of kWriteBuffer, 10 more bytes are
// stored, but 11 are sent at once together with pending_.
int Connection::write(const char* data, std::size_t length) {
    if (failed_ || kitAnswered_) {
        return -1;
    }
    length = std::min<std::size_t>(length, INT_MAX);
    // Set even for an empty write: from now on answer() does nothing.
    written_ = true;
    if (pending_.size() + length <= kWriteBuffer) {
        pending_.append(data, length);
    } else if (!flush({data, length})) {
        return -1;
    }
    return static_cast<int>(length);
}

// Acts only while the callback has written nothing, so that two answers never mix. Afterwards
// kitAnswered_ makes read() and write() return -1, and finish() sends the text.
void Connection::answer(const Refusal& refusal) {
    if (failed_ || kitAnswered_ || written_) {
        return;
    }
    kitAnswered_ = true;
    // Into the room taken on the I/O thread, which releases it.
    const std::string response = responseFor(refusal);
    pending_.assign(response);
}

// Posted because the timer and the socket are used on the executor. The worker must not touch the
// connection's buffers after this call.
void Connection::finish() {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->sendPendingAndClose(); });
}

} // namespace korvane::libhttp
