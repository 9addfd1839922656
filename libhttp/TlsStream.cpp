#include "libhttp/TlsStream.hpp"

#include <boost/asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace korvane::libhttp {

namespace net = boost::asio;
using boost::system::error_code;

// OpenSSL's way to the socket: the client's bytes taken before the stream was made, then the
// socket's own non-blocking reads and writes.
struct TlsStream::Bio {
    static BIO_METHOD* method() {
        static const std::unique_ptr<BIO_METHOD, decltype(&BIO_meth_free)> method(
            [] {
                BIO_METHOD* made =
                    BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korvane socket");
                if (made != nullptr) {
                    BIO_meth_set_read(made, read);
                    BIO_meth_set_write(made, write);
                    BIO_meth_set_ctrl(made, control);
                    BIO_meth_set_create(made, create);
                }
                return made;
            }(),
            &BIO_meth_free);
        return method.get();
    }

    static int create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }

    static int read(BIO* bio, char* out, int length) {
        TlsStream& stream = *static_cast<TlsStream*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        if (stream.received_.size() != 0) {
            const std::size_t n =
                std::min(static_cast<std::size_t>(length), stream.received_.size());
            std::memcpy(out, stream.received_.data(), n);
            stream.received_ += n;
            return static_cast<int>(n);
        }
        error_code ec;
        const std::size_t n =
            stream.socket_.read_some(net::buffer(out, static_cast<std::size_t>(length)), ec);
        return done(bio, stream, ec, n, BIO_FLAGS_READ);
    }

    static int write(BIO* bio, const char* in, int length) {
        TlsStream& stream = *static_cast<TlsStream*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        error_code ec;
        const std::size_t n =
            stream.socket_.write_some(net::buffer(in, static_cast<std::size_t>(length)), ec);
        return done(bio, stream, ec, n, BIO_FLAGS_WRITE);
    }

    static int done(BIO* bio, TlsStream& stream, const error_code& ec, std::size_t n, int retry) {
        if (ec == net::error::would_block || ec == net::error::try_again) {
            BIO_set_flags(bio, retry | BIO_FLAGS_SHOULD_RETRY);
            return -1;
        }
        if (ec == net::error::eof) {
            return 0;
        }
        if (ec) {
            stream.socketError_ = ec;
            return -1;
        }
        return static_cast<int>(n);
    }

    static long control(BIO*, int command, long, void*) {
        return command == BIO_CTRL_FLUSH ? 1 : 0;
    }
};

TlsStream::TlsStream(Socket& socket, SSL_CTX* context) : socket_(socket), ssl_(SSL_new(context)) {
    BIO* bio = ssl_ != nullptr && Bio::method() != nullptr ? BIO_new(Bio::method()) : nullptr;
    if (bio == nullptr) {
        SSL_free(ssl_);
        throw boost::system::system_error(
            error_code(static_cast<int>(ERR_get_error()), net::error::get_ssl_category()),
            "TLS stream");
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Whole records and what follows them in one read from the socket.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_accept_state(ssl_);
    error_code ignored;
    socket_.non_blocking(true, ignored);
}

TlsStream::~TlsStream() {
    SSL_free(ssl_);
}

TlsStream::Outcome TlsStream::attempt(Action action, void* data, std::size_t size) {
    using Next = Outcome::Next;
    const int length = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    if (length == 0 && (action == Action::read || action == Action::write)) {
        return {Next::done, {}, 0};
    }
    ERR_clear_error();
    socketError_ = {};
    int result = 0;
    switch (action) {
    case Action::handshake:
        result = SSL_do_handshake(ssl_);
        break;
    case Action::read:
        result = SSL_read(ssl_, data, length);
        break;
    case Action::write:
        result = SSL_write(ssl_, data, length);
        break;
    case Action::shutdown:
        result = SSL_shutdown(ssl_);
        if (result == 0) {
            // Sent; the client's close_notify is still to come.
            return {Next::waitRead, {}, 0};
        }
        break;
    }
    if (result > 0) {
        return {Next::done,
                {},
                action == Action::read || action == Action::write ? static_cast<std::size_t>(result)
                                                                  : 0};
    }
    switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
        return {Next::waitRead, {}, 0};
    case SSL_ERROR_WANT_WRITE:
        return {Next::waitWrite, {}, 0};
    case SSL_ERROR_ZERO_RETURN:
        return {Next::done, net::error::eof, 0};
    case SSL_ERROR_SYSCALL:
        if (socketError_) {
            return {Next::done, socketError_, 0};
        }
        if (ERR_peek_error() == 0) {
            return {Next::done, net::ssl::error::stream_truncated, 0};
        }
        break;
    default:
        break;
    }
    const unsigned long reason = ERR_get_error();
    ERR_clear_error();
    if (reason == 0) {
        return {Next::done, net::ssl::error::unexpected_result, 0};
    }
    return {Next::done, error_code(static_cast<int>(reason), net::error::get_ssl_category()), 0};
}

} // namespace korvane::libhttp
