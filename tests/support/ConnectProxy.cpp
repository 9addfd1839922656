/*
 * Runs a tunnelling proxy as coroutines on one I/O thread. The accept loop starts one serve() per
 * connection, which reads the CONNECT header, resolves and checks the target, connects to it and
 * then relays with two pass() coroutines, one per direction. An exception in serve() ends that
 * coroutine alone, because it is spawned detached, and its sockets close with their last owner.
 * The tunnel count is atomic since tests read it from their own thread while the I/O thread raises
 * it.
 */
#include <utility>

#include "support/ConnectProxy.hpp"

#include "support/LoopbackService.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <thread>

namespace korvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Passes bytes from one socket to the other until the first ends; then ends the other.
asio::awaitable<void> pass(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> bytes;
    beast::error_code ec;
    for (;;) {
        const std::size_t n = co_await from->async_read_some(
            asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            break;
        }
        co_await asio::async_write(*to, asio::buffer(bytes, n),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            break;
        }
    }
    // Only the sending side is closed, so the peer sees the end of the stream while the opposite
    // direction can still deliver its remaining bytes. The error code overload keeps a socket that
    // is already closed from throwing.
    to->shutdown(tcp::socket::shutdown_send, ec);
}

} // namespace

struct ConnectProxy::Impl {
    // Declared first so that it is destroyed last: the acceptor is bound to it and must go before
    // it.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    int port = 0;
    std::atomic<int> tunnels{0};

    asio::awaitable<void> accept() {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        auto client = std::make_shared<tcp::socket>(std::move(socket));
        beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        co_await http::async_read_header(*client, buffer, parser, asio::use_awaitable);
        const auto& request = parser.get();
        const std::string target(request.target());
        // The last colon separates the port, because an IPv6 host has colons of its own:
        // "[::1]:8443" splits at index 5 into "[::1]" and "8443", and the brackets are then
        // removed to give "::1" for the resolver.
        const std::size_t colon = target.rfind(':');
        http::response<http::empty_body> refusal{http::status::forbidden, 11};
        refusal.set(http::field::connection, "close");
        if (request.method() != http::verb::connect || colon == std::string::npos) {
            co_await http::async_write(*client, refusal, asio::use_awaitable);
            co_return;
        }
        std::string host = target.substr(0, colon);
        if (host.size() > 2 && host.front() == '[') {
            host = host.substr(1, host.size() - 2);
        }
        tcp::resolver resolver(io);
        const auto endpoints =
            co_await resolver.async_resolve(host, target.substr(colon + 1), asio::use_awaitable);
        // Each resolved address is checked before connecting, since async_connect may try any of
        // them. One address off the loopback refuses the whole target.
        for (const auto& entry : endpoints) {
            if (!entry.endpoint().address().is_loopback()) {
                co_await http::async_write(*client, refusal, asio::use_awaitable);
                co_return;
            }
        }
        auto server = std::make_shared<tcp::socket>(io);
        co_await asio::async_connect(*server, endpoints, asio::use_awaitable);
        // Counted before the 200 is sent, so a client that has seen the answer also finds its
        // tunnel in tunnels().
        ++tunnels;
        const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        co_await asio::async_write(*client, asio::buffer(established), asio::use_awaitable);
        // Reading the header may also have taken in the first tunnelled bytes. They go to the
        // server before the relay starts, or they would be lost or arrive out of order.
        if (buffer.size() > 0) {
            co_await asio::async_write(*server, buffer.data(), asio::use_awaitable);
        }
        // Both directions share ownership of the two sockets, so whichever coroutine finishes
        // first leaves them open for the other.
        asio::co_spawn(io, pass(client, server), asio::detached);
        co_await pass(server, client);
    }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
    impl_->port = startOnLoopback(impl_->io, impl_->acceptor, 0, impl_->thread, impl_->accept());
}

ConnectProxy::~ConnectProxy() {
    stopOnLoopback(impl_->io, impl_->thread);
}

std::string ConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

int ConnectProxy::tunnels() const {
    return impl_->tunnels.load();
}

} // namespace korvane::test
