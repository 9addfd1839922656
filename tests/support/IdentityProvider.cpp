/*
 * Serves prepared answers over HTTPS on the loopback, one request per connection. The constructor
 * fills the TLS context and hands the accept() coroutine to startOnLoopback; accept() then spawns
 * a serve() for each connection. Tests change answers and read counts from their own thread, so
 * both maps are used only under the mutex.
 */
#include <utility>

#include "support/IdentityProvider.hpp"

#include "support/LoopbackService.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace korvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

struct IdentityProvider::Impl {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    std::map<std::string, Answer> answers;
    std::map<std::string, int> counts;

    asio::awaitable<void> accept() {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            // Detached, so a slow answer does not hold up the next connection, and an exception
            // such as a failed handshake ends only its own coroutine.
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
        // Set once and not renewed, so handshake, reading and writing share the 30 seconds.
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        beast::flat_buffer buffer;
        http::request<http::empty_body> request;
        co_await http::async_read(stream, buffer, request, asio::use_awaitable);
        // The whole request target is the key, query included: "/keys?x=1" does not find an answer
        // stored for "/keys".
        const std::string path(request.target());
        Answer answer{.status = 404};
        {
            // The answer is copied out so that the mutex is free again before the next co_await; a
            // test can replace the entry meanwhile.
            const std::lock_guard lock(mutex);
            // Counted before anything is sent, and also for paths that get the default 404.
            ++counts[path];
            if (const auto it = answers.find(path); it != answers.end()) {
                answer = it->second;
            }
        }
        if (answer.delay.count() > 0) {
            // The timer suspends this coroutine only; the thread goes on serving others.
            asio::steady_timer timer(io, answer.delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        beast::error_code ignored;
        // Raw bytes replace the whole response, so status, headers and body are ignored. Write
        // errors are too, since a client may hang up on such bytes.
        if (!answer.raw.empty()) {
            co_await asio::async_write(stream, asio::buffer(answer.raw),
                                       asio::redirect_error(asio::use_awaitable, ignored));
            co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
            co_return;
        }
        http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
        for (const auto& [name, value] : answer.headers) {
            response.set(name, value);
        }
        // Set after the configured headers, so it overrides a Connection among them.
        response.set(http::field::connection, "close");
        response.body() = std::move(answer.body);
        // Has to follow the body, from which it derives Content-Length.
        response.prepare_payload();
        co_await http::async_write(stream, response, asio::use_awaitable);
        co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
    }
};

IdentityProvider::IdentityProvider(const TestCertificate& certificate, int port)
    : impl_(std::make_unique<Impl>()) {
    // Certificate and key are loaded before accepting starts, as the first handshake already needs
    // them.
    impl_->tls.use_certificate_chain(asio::buffer(certificate.certificatePem()));
    impl_->tls.use_private_key(asio::buffer(certificate.privateKeyPem()), asio::ssl::context::pem);
    impl_->port = startOnLoopback(impl_->io, impl_->acceptor, port, impl_->thread, impl_->accept());
}

IdentityProvider::~IdentityProvider() {
    // Comes before impl_ is destroyed, because the coroutines use its members.
    stopOnLoopback(impl_->io, impl_->thread);
}

int IdentityProvider::port() const {
    return impl_->port;
}

std::string IdentityProvider::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

void IdentityProvider::answer(const std::string& path, Answer answer) {
    const std::lock_guard lock(impl_->mutex);
    impl_->answers[path] = std::move(answer);
}

int IdentityProvider::requests(const std::string& path) const {
    const std::lock_guard lock(impl_->mutex);
    // find adds no entry, so a path never requested simply yields 0.
    const auto it = impl_->counts.find(path);
    return it == impl_->counts.end() ? 0 : it->second;
}

} // namespace korvane::test
