#include <utility>

#include "verification/HttpsFetch.hpp"

#include "libhttp/RequestParser.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "text/Ascii.hpp"
#include "verification/SystemRoots.hpp"

namespace korvane::plugins::webService {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string seconds(std::chrono::milliseconds duration) {
    const auto tenths = duration.count() / 100;
    return std::to_string(tenths / 10) +
           (tenths % 10 == 0 ? "" : "." + std::to_string(tenths % 10)) + " s";
}

bool isIpAddress(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// "host:port" as the Host header and CONNECT name it, with an IPv6 address in brackets.
std::string authority(const HttpsAddress& address, bool withDefaultPort) {
    const std::string host =
        address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
    return withDefaultPort || address.port != "443" ? host + ":" + address.port : host;
}

// Raises the failure of one step: a deadline that ran out, or the step's own error.
[[noreturn]] void fail(const error_code& ec, const char* kind, const std::string& step,
                       std::chrono::milliseconds deadline) {
    if (ec == beast::error::timeout) {
        throw FetchError("timeout", step + " took longer than " + seconds(deadline));
    }
    throw FetchError(kind, step + ": " + ec.message());
}

// The threads of lookups, kept until they end: a fetch that stops does not wait for its
// lookup, but the plug-in's code must not be unloaded under one that is still running.
class LookupThreads {
public:
    ~LookupThreads() {
        for (Entry& entry : entries) {
            entry.thread.join();
        }
    }
    void start(std::function<void()> work) {
        const std::lock_guard hold(lock);
        entries.remove_if([](Entry& entry) {
            if (!entry.done->load(std::memory_order_acquire)) {
                return false;
            }
            entry.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        entries.push_back(Entry{std::thread([work = std::move(work), done] {
                                    work();
                                    done->store(true, std::memory_order_release);
                                }),
                                done});
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex lock;
    std::list<Entry> entries;
};

LookupThreads& lookupThreads() {
    static LookupThreads threads;
    return threads;
}

// What a lookup's thread hands over; the fetch may have gone when it ends.
struct LookupResult {
    std::mutex lock;
    bool finished = false;
    std::vector<tcp::endpoint> endpoints;
    std::string error;
};

// Looks the peer up on a thread of its own and waits for it, up to the deadline. The wait
// checks for the answer at growing gaps (1 ms, 2 ms ... 50 ms), so that the lookup's thread
// never has to reach this fetch's io_context, which may be gone by the time it ends.
asio::awaitable<std::vector<tcp::endpoint>>
lookUp(const HttpsAddress& peer, const std::string& named, const FetchSettings& settings) {
    auto result = std::make_shared<LookupResult>();
    const auto work = [result, lookup = settings.lookup, host = peer.host, port = peer.port] {
        std::vector<tcp::endpoint> endpoints;
        std::string error;
        try {
            endpoints = lookup(host, port);
        } catch (const std::exception& e) {
            error = e.what();
        }
        const std::lock_guard hold(result->lock);
        result->endpoints = std::move(endpoints);
        result->error = std::move(error);
        result->finished = true;
    };
    try {
        lookupThreads().start(work);
    } catch (const std::system_error& e) {
        throw FetchError("DNS", "looking up " + named + ": no thread for it: " + e.what());
    }
    const auto deadline = settings.limits.lookup;
    const auto end = std::chrono::steady_clock::now() + deadline;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::chrono::milliseconds gap{1};;
         gap = std::min(gap * 2, std::chrono::milliseconds(50))) {
        {
            const std::lock_guard hold(result->lock);
            if (result->finished && !result->error.empty()) {
                throw FetchError("DNS", "looking up " + named + ": " + result->error);
            }
            if (result->finished) {
                co_return std::move(result->endpoints);
            }
        }
        if (std::chrono::steady_clock::now() >= end) {
            throw FetchError("timeout",
                             "looking up " + named + " took longer than " + seconds(deadline));
        }
        timer.expires_after(gap);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Opens the TCP connection to the provider, or to the proxy and through it with CONNECT.
asio::awaitable<void> connect(beast::tcp_stream& stream, const HttpsAddress& address,
                              const FetchSettings& settings) {
    const HttpsAddress& peer = settings.proxy ? *settings.proxy : address;
    const std::string named = settings.proxy ? "proxy " + peer.host : peer.host;
    const std::vector<tcp::endpoint> endpoints = co_await lookUp(peer, named, settings);
    if (endpoints.empty()) {
        throw FetchError("DNS", "looking up " + named + ": no address");
    }
    error_code ec;
    const auto deadline = settings.limits.connect;
    stream.expires_after(deadline);
    co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        fail(ec, "TCP", "connecting to " + named + " port " + peer.port, deadline);
    }
    if (!settings.proxy) {
        co_return;
    }
    http::request<http::empty_body> request{http::verb::connect, authority(address, true), 11};
    request.set(http::field::host, authority(address, true));
    co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        fail(ec, "proxy", "CONNECT through " + named, deadline);
    }
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> answer;
    answer.skip(true);
    co_await http::async_read_header(stream, buffer, answer,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        fail(ec, "proxy", "CONNECT through " + named, deadline);
    }
    if (answer.get().result_int() != 200) {
        throw FetchError("proxy", "CONNECT through " + named + " answered " +
                                      std::to_string(answer.get().result_int()));
    }
}

// Why the handshake failed: the certificate check's reason when it was that.
std::string handshakeFailure(SSL* ssl, const error_code& ec) {
    const long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK) {
        return std::string("certificate not accepted: ") + X509_verify_cert_error_string(result);
    }
    return ec.message();
}

struct Answer {
    unsigned status;
    std::string location;
    std::string cacheControl;
    std::string body;
};

// One request and its answer on a fresh connection.
asio::awaitable<Answer> exchange(const HttpsAddress& address, const FetchSettings& settings) {
    const auto executor = co_await asio::this_coro::executor;
    beast::ssl_stream<beast::tcp_stream> stream(executor, *settings.tls);
    co_await connect(beast::get_lowest_layer(stream), address, settings);

    SSL* ssl = stream.native_handle();
    expectPeerName(ssl, address.host);

    const auto deadline = settings.limits.answer;
    beast::get_lowest_layer(stream).expires_after(deadline);
    error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) {
        fail(ec, "TLS", "the TLS handshake", deadline);
    }
    if (ec) {
        throw FetchError("TLS",
                         "TLS handshake with " + address.host + ": " + handshakeFailure(ssl, ec));
    }

    http::request<http::empty_body> request{http::verb::get, address.target, 11};
    request.set(http::field::host, authority(address, false));
    request.set(http::field::accept, "application/json");
    request.set(http::field::user_agent, "korvane-webservice");
    request.set(http::field::connection, "close");
    co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        fail(ec, "TCP", "sending the request", deadline);
    }

    // The bytes not parsed yet (a head, a chunk-size line, trailers) are held within the limits
    // the server side applies to the same; past them the answer is not taken.
    using korvane::libhttp::RequestParser;
    beast::flat_buffer buffer(RequestParser::kHeadLimit + RequestParser::kChunkLineLimit +
                              RequestParser::kTrailerLimit);
    http::response_parser<http::string_body> parser;
    parser.header_limit(RequestParser::kHeadLimit);
    parser.body_limit(settings.limits.maxBytes);
    co_await http::async_read(stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) {
        throw FetchError("size", "the answer is larger than " +
                                     std::to_string(settings.limits.maxBytes) + " bytes");
    }
    if (ec == beast::error::timeout) {
        fail(ec, "timeout", "the answer", deadline);
    }
    if (ec && &ec.category() == &http::make_error_code(http::error::body_limit).category()) {
        throw FetchError("HTTP", "not a complete HTTP answer: " + ec.message());
    }
    if (ec) {
        fail(ec, "TCP", "reading the answer", deadline);
    }
    auto& message = parser.get();
    co_return Answer{message.result_int(), std::string(message[http::field::location]),
                     std::string(message[http::field::cache_control]), std::move(message.body())};
}

} // namespace

std::vector<tcp::endpoint> systemLookup(const std::string& host, const std::string& port) {
    asio::io_context io;
    tcp::resolver resolver(io);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : resolver.resolve(host, port)) {
        endpoints.push_back(entry.endpoint());
    }
    return endpoints;
}

std::shared_ptr<asio::ssl::context>
makeTlsContext(const std::filesystem::path& trustedCertificates) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                         asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    context->set_verify_mode(asio::ssl::verify_peer);
    if (trustedCertificates.empty()) {
        addSystemRoots(context->native_handle());
        return context;
    }
    std::ifstream file(trustedCertificates, std::ios::binary);
    const std::string pem{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (!file) {
        throw std::runtime_error("it cannot be read");
    }
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    X509_STORE* trusted = SSL_CTX_get_cert_store(context->native_handle());
    int added = 0;
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        added += X509_STORE_add_cert(trusted, certificate) == 1 ? 1 : 0;
        X509_free(certificate);
    }
    // The read that ended the loop leaves an error behind.
    ERR_clear_error();
    if (added == 0) {
        throw std::runtime_error("it holds no PEM certificate");
    }
    return context;
}

void expectPeerName(SSL* ssl, const std::string& host) {
    X509_VERIFY_PARAM* check = SSL_get0_param(ssl);
    if (isIpAddress(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        X509_VERIFY_PARAM_set1_host(check, host.c_str(), 0);
    }
}

asio::awaitable<FetchedDocument> fetchDocument(const HttpsAddress& address,
                                               const FetchSettings& settings) {
    HttpsAddress at = address;
    for (int redirects = 0;; ++redirects) {
        Answer answer = co_await exchange(at, settings);
        const bool redirect = answer.status == 301 || answer.status == 302 ||
                              answer.status == 303 || answer.status == 307 || answer.status == 308;
        if (redirect && !answer.location.empty()) {
            if (redirects == settings.limits.maxRedirects) {
                throw FetchError("redirect", "more than " +
                                                 std::to_string(settings.limits.maxRedirects) +
                                                 " redirects");
            }
            try {
                at = redirectTarget(at, answer.location);
            } catch (const std::runtime_error& e) {
                throw FetchError("redirect", e.what());
            }
            continue;
        }
        if (answer.status != 200) {
            throw FetchError("HTTP status", "HTTP status " + std::to_string(answer.status));
        }
        co_return FetchedDocument{std::move(answer.body), maxAgeOf(answer.cacheControl)};
    }
}

std::optional<std::chrono::seconds> maxAgeOf(std::string_view cacheControl) {
    // Directives are separated by commas; names are case-insensitive; the value may be quoted.
    std::optional<std::chrono::seconds> maxAge;
    constexpr std::string_view kName = "max-age=";
    korvane::text::anyListElement(cacheControl, [&maxAge, kName](std::string_view directive) {
        if (directive.size() <= kName.size() ||
            !korvane::text::startsWithIgnoringCase(directive, kName)) {
            return false;
        }
        std::string_view value = directive.substr(kName.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        if (!value.empty() && value.size() <= 10 &&
            std::all_of(value.begin(), value.end(), korvane::text::isDigit)) {
            maxAge = std::chrono::seconds(std::stoll(std::string(value)));
        }
        return true;
    });
    return maxAge;
}

} // namespace korvane::plugins::webService
