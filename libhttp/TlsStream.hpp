#pragma once

#include "libhttp/Strands.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace korvane::libhttp {

// TLS on a connection's socket that holds no buffer of its own: OpenSSL reads from and writes to
// the socket itself (the socket is non-blocking, and the stream waits for it to be ready when
// OpenSSL wants to), and with SSL_MODE_RELEASE_BUFFERS on the context OpenSSL frees its record
// buffers whenever they are empty. So a connection between requests holds only its TLS state, a
// few KiB, where a stream with buffers of its own would hold them for the connection's life.
//
//   TlsStream tls(socket, context);
//   tls.async_handshake(TlsStream::server, helloBytes, [](error_code ec, std::size_t) { ... });
//   tls.async_read_some(buffer, [](error_code ec, std::size_t bytes) { ... });
//   net::async_write(tls, answer, ...);
//   tls.async_shutdown([](error_code ec) { ... });
//
// One operation at a time; each completes through the socket's executor, never inside its
// initiating call. Errors are those of Asio's TLS stream: eof once the client has closed its side
// cleanly, stream_truncated when it went without a word, OpenSSL's reason otherwise.
class TlsStream : public boost::asio::ssl::stream_base {
public:
    // A connection's socket carries its strand by type, so that no operation on it allocates for a
    // type-erased executor.
    using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strands::Strand>;
    using executor_type = Socket::executor_type;

    TlsStream(Socket& socket, struct ssl_ctx_st* context);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    struct ssl_st* native_handle() {
        return ssl_;
    }

    // As a server; `received` holds bytes the client has sent already (its hello), which must stay
    // valid until the handshake completes.
    template <class Handler>
    void async_handshake(handshake_type, boost::asio::const_buffer received, Handler&& handler) {
        received_ = received;
        run(Action::handshake, nullptr, 0, std::forward<Handler>(handler), true);
    }

    template <class MutableBuffers, class Handler>
    void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        const boost::asio::mutable_buffer buffer = first(buffers);
        run(Action::read, buffer.data(), buffer.size(), std::forward<Handler>(handler), true);
    }

    template <class ConstBuffers, class Handler>
    void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        const boost::asio::const_buffer buffer = first(buffers);
        run(Action::write, const_cast<void*>(buffer.data()), buffer.size(),
            std::forward<Handler>(handler), true);
    }

    // Sends close_notify and waits for the client's.
    template <class Handler> void async_shutdown(Handler&& handler) {
        run(
            Action::shutdown, nullptr, 0,
            [handler = std::forward<Handler>(handler)](boost::system::error_code ec,
                                                       std::size_t) mutable { handler(ec); },
            true);
    }

private:
    enum class Action { handshake, read, write, shutdown };
    // What one attempt came to: the operation is done, or waits for the socket.
    struct Outcome {
        enum class Next { done, waitRead, waitWrite } next;
        boost::system::error_code ec;
        std::size_t bytes = 0;
    };

    template <class Buffers> static auto first(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            if (it->size() != 0) {
                return *it;
            }
        }
        return std::remove_cvref_t<decltype(*boost::asio::buffer_sequence_begin(buffers))>();
    }

    Outcome attempt(Action action, void* data, std::size_t size);

    template <class Handler>
    void run(Action action, void* data, std::size_t size, Handler&& handler, bool initiating) {
        const Outcome outcome = attempt(action, data, size);
        if (outcome.next == Outcome::Next::done) {
            // Whatever OpenSSL has not taken of the hello once the handshake ends is not read.
            received_ = {};
            if (initiating) {
                boost::asio::post(socket_.get_executor(),
                                  [handler = std::forward<Handler>(handler), outcome]() mutable {
                                      handler(outcome.ec, outcome.bytes);
                                  });
            } else {
                handler(outcome.ec, outcome.bytes);
            }
            return;
        }
        socket_.async_wait(
            outcome.next == Outcome::Next::waitRead ? Socket::wait_read : Socket::wait_write,
            [this, action, data, size,
             handler = std::forward<Handler>(handler)](boost::system::error_code ec) mutable {
                if (ec) {
                    handler(ec, 0);
                    return;
                }
                run(action, data, size, std::move(handler), false);
            });
    }

    struct Bio;

    Socket& socket_;
    struct ssl_st* ssl_;
    // Bytes of the client's taken before the stream was made, given to OpenSSL first.
    boost::asio::const_buffer received_;
    // The socket's own error behind a failed attempt.
    boost::system::error_code socketError_;
};

} // namespace korvane::libhttp
