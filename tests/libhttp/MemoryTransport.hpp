#pragma once

#include "libhttp/Strands.hpp"
#include "libhttp/Transport.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace korvane::libhttp::test {

// The time of the kit's tests: it stands still until the test moves it.
struct TestClock {
    Transport::Clock::time_point now{std::chrono::hours(1)};
};

// The client's end of a connection in memory: what it has sent and the server not read yet, what
// the server has written, and how much more of it the client takes. It holds the operations the
// server waits on, so that the test completes them when it sends, takes or moves the clock.
struct Wire {
    using error_code = boost::system::error_code;

    explicit Wire(Strands::Strand strand) : strand(std::move(strand)) {}

    Strands::Strand strand;
    std::string toServer;
    std::string fromServer;
    std::size_t window = SIZE_MAX; // bytes of the answer the client still takes
    bool hungUp = false;           // the client has closed its side
    bool shutDown = false;         // the server has said the connection ends
    bool closed = false;

    struct Read {
        boost::asio::mutable_buffer buffer;
        Completion done;
    };
    struct Write {
        boost::asio::const_buffer buffer;
        Completion done;
        bool whole;
    };
    std::optional<Read> read;
    std::optional<Write> write;
    std::optional<Completion> timer;
    Transport::Clock::time_point expiry = Transport::Clock::time_point::max();

    void complete(Completion done, error_code ec, std::size_t bytes) {
        boost::asio::post(strand, [done = std::move(done), ec, bytes] { done(ec, bytes); });
    }
    // Completes what waits and can go on now.
    void progress(Transport::Clock::time_point now) {
        if (read && (!toServer.empty() || hungUp)) {
            Read op = std::move(*std::exchange(read, std::nullopt));
            const std::size_t n = std::min(op.buffer.size(), toServer.size());
            std::memcpy(op.buffer.data(), toServer.data(), n);
            toServer.erase(0, n);
            complete(std::move(op.done), n == 0 ? boost::asio::error::eof : error_code(), n);
        }
        if (write && window != 0 && (!write->whole || window >= write->buffer.size())) {
            Write op = std::move(*std::exchange(write, std::nullopt));
            const std::size_t n = std::min(op.buffer.size(), window);
            fromServer.append(static_cast<const char*>(op.buffer.data()), n);
            window -= window == SIZE_MAX ? 0 : n;
            complete(std::move(op.done), {}, n);
        }
        if (timer && expiry <= now) {
            complete(std::move(*std::exchange(timer, std::nullopt)), {}, 0);
        }
    }
    // Ends the operations in progress.
    void abort() {
        if (read) {
            complete(std::move(std::exchange(read, std::nullopt)->done),
                     boost::asio::error::operation_aborted, 0);
        }
        if (write) {
            complete(std::move(std::exchange(write, std::nullopt)->done),
                     boost::asio::error::operation_aborted, 0);
        }
    }
    void abortTimer() {
        if (timer) {
            complete(std::move(*std::exchange(timer, std::nullopt)),
                     boost::asio::error::operation_aborted, 0);
        }
    }
    // Drops what waits without running it: what it holds of the session goes with it.
    void forget() {
        std::optional<Read> r = std::exchange(read, std::nullopt);
        std::optional<Write> w = std::exchange(write, std::nullopt);
        std::optional<Completion> t = std::exchange(timer, std::nullopt);
    }
};

// A session's transport over a Wire, with no TLS: its handshake succeeds at once, and the hello
// before it is any record header.
class MemoryTransport final : public Transport {
public:
    MemoryTransport(std::shared_ptr<Wire> wire, const TestClock& clock)
        : wire_(std::move(wire)), clock_(clock) {}

    Clock::time_point now() const override { return clock_.now; }
    bool peer(std::string& address, unsigned short& port) override {
        address = "192.0.2.7";
        port = 50312;
        return true;
    }
    void readRaw(boost::asio::mutable_buffer buffer, Completion done) override {
        readSome(buffer, std::move(done));
    }
    void startTls() override {}
    void handshake(boost::asio::const_buffer, Completion done) override {
        wire_->complete(std::move(done), {}, 0);
    }
    CertificateFault certificateFault(const boost::system::error_code&,
                                      std::string_view&) override {
        return CertificateFault::none;
    }
    PeerCertificate peerCertificate() override { return {}; }
    void readSome(boost::asio::mutable_buffer buffer, Completion done) override {
        wire_->read.emplace(Wire::Read{buffer, std::move(done)});
        wire_->progress(clock_.now);
    }
    void writeSome(boost::asio::const_buffer buffer, Completion done) override {
        wire_->write.emplace(Wire::Write{buffer, std::move(done), false});
        wire_->progress(clock_.now);
    }
    void write(boost::asio::const_buffer buffer, Completion done) override {
        wire_->write.emplace(Wire::Write{buffer, std::move(done), true});
        wire_->progress(clock_.now);
    }
    void shutdown(Completion done) override {
        wire_->shutDown = true;
        wire_->complete(std::move(done), {}, 0);
    }
    void cancel() noexcept override { wire_->abort(); }
    void close() noexcept override {
        wire_->closed = true;
        wire_->abort();
    }
    Clock::time_point expiry() const override { return wire_->expiry; }
    void expiresAt(Clock::time_point when) override {
        wire_->abortTimer();
        wire_->expiry = when;
    }
    void wait(Completion done) override {
        wire_->timer.emplace(std::move(done));
        wire_->progress(clock_.now);
    }
    void cancelTimer() noexcept override { wire_->abortTimer(); }

private:
    std::shared_ptr<Wire> wire_;
    const TestClock& clock_;
};

} // namespace korvane::libhttp::test
