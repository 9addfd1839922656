#include <utility>

#include "verification/HttpsFetch.hpp"

#include "libhttp/RequestParser.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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

#include "platform/LibraryPin.hpp"
#include "text/Ascii.hpp"
#include "verification/SystemRoots.hpp"

namespace korvane::plugins::webService {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Counts in whole tenths and cuts off the rest: 5000 ms gives "5 s", and 1550 ms gives "1.5 s".
std::string seconds(std::chrono::milliseconds duration) {
    const auto tenths = duration.count() / 100;
    return std::to_string(tenths / 10) +
           (tenths % 10 == 0 ? "" : "." + std::to_string(tenths % 10)) + " s";
}

// The error_code overload makes a host name an ordinary "no" rather than an exception.
bool isIpAddress(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// "host:port" as the Host header and CONNECT name it, with an IPv6 address in brackets.
std::string authority(const HttpsAddress& address, bool withDefaultPort) {
    const std::string host =
        address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
    // CONNECT needs the port even when it is 443; the Host header of the GET leaves 443 out.
    return withDefaultPort || address.port != "443" ? host + ":" + address.port : host;
}

// Raises the failure of one step: a deadline that ran out, or the step's own error.
[[noreturn]] void fail(const error_code& ec, const char* kind, const std::string& step,
                       std::chrono::milliseconds deadline) {
    // A timeout overrides the caller's `kind`, so a slow step is reported as "timeout" whichever
    // step it was.
    if (ec == beast::error::timeout) {
        throw FetchError("timeout", step + " took longer than " + seconds(deadline));
    }
    throw FetchError(kind, step + ": " + ec.message());
}

// Why the handshake failed: the certificate check's reason when it was that.
std::string handshakeFailure(SSL* ssl, const error_code& ec) {
    // The verify result stays X509_V_OK when the handshake failed for another reason, and then the
    // error's own message is used.
    const long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK) {
        return std::string("certificate not accepted: ") + X509_verify_cert_error_string(result);
    }
    return ec.message();
}

struct Answer {
    unsigned status = 0;
    std::string location;
    std::string cacheControl;
    std::string body;
};

using korvane::libhttp::RequestParser;

// Parses an answer into an Answer, within the fetch's bounds: the body's size (an announced
// Content-Length is judged on the head, before any of the body is taken), and a chunk-size
// line's and the trailer section's sizes, as the server side bounds them for requests.
class AnswerParser final : public http::basic_parser<false> {
public:
    explicit AnswerParser(std::size_t maxBytes) : maxBytes_(maxBytes) {
        header_limit(RequestParser::kHeadLimit);
        body_limit(maxBytes);
        eager(true);
    }

    Answer& answer() { return answer_; }

    // Raises the failure of bytes that wait, not parsed yet, for the end of a chunk-size line or
    // of the trailer section, once they pass its limit.
    void boundPending(std::string_view pending) const {
        if (!chunked() || is_done()) {
            return;
        }
        // A chunk whose size line is complete is parsed at once unless it is the last one, which
        // waits for the end of its trailer section.
        const std::size_t lineEnd = pending.find('\n');
        const std::size_t line = lineEnd == std::string_view::npos ? pending.size() : lineEnd + 1;
        if (line > RequestParser::kChunkLineLimit) {
            throw chunkLineTooLong();
        }
        if (pending.size() - line > RequestParser::kTrailerLimit) {
            throw trailerTooLarge();
        }
    }

    // The failure the parser's error stands for, when it is one of the bounds.
    std::optional<FetchError> boundFailure(const error_code& ec) const {
        if (ec == http::error::body_limit) {
            return tooLarge(maxBytes_);
        }
        if (ec == http::error::bad_chunk_extension && chunkLineFailed_) {
            return chunkLineTooLong();
        }
        if (ec == http::error::header_limit && is_header_done()) {
            return trailerTooLarge();
        }
        return std::nullopt;
    }

private:
    static FetchError tooLarge(std::size_t maxBytes) {
        return {"size", "the answer is larger than " + std::to_string(maxBytes) + " bytes"};
    }
    static FetchError chunkLineTooLong() {
        return {"HTTP", "a chunk-size line longer than " +
                            std::to_string(RequestParser::kChunkLineLimit) + " bytes"};
    }
    static FetchError trailerTooLarge() {
        return {"HTTP", "a trailer section larger than " +
                            std::to_string(RequestParser::kTrailerLimit) + " bytes"};
    }

    void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                         error_code&) override {}
    void on_response_impl(int code, beast::string_view, int, error_code&) override {
        answer_.status = static_cast<unsigned>(code);
    }
    void on_field_impl(http::field field, beast::string_view name, beast::string_view value,
                       error_code& ec) override {
        if (is_header_done()) {
            // A trailer field: only its size counts, with its line end and the final empty line.
            trailerBytes_ += name.size() + value.size() + 4;
            if (trailerBytes_ + 2 > RequestParser::kTrailerLimit) {
                ec = http::error::header_limit;
            }
            return;
        }
        // The first of each, as a message's lookup by name gives it.
        if (field == http::field::location && !location_) {
            answer_.location.assign(value.data(), value.size());
            location_ = true;
        } else if (field == http::field::cache_control && !cacheControl_) {
            answer_.cacheControl.assign(value.data(), value.size());
            cacheControl_ = true;
        }
    }
    void on_header_impl(error_code& ec) override {
        if (content_length() && *content_length() > maxBytes_) {
            ec = http::error::body_limit;
        }
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
        if (length) {
            answer_.body.reserve(static_cast<std::size_t>(*length));
        }
    }
    std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
        if (body.size() > maxBytes_ - answer_.body.size()) {
            ec = http::error::body_limit;
            return 0;
        }
        answer_.body.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                              error_code& ec) override {
        // A line that came whole: at least one digit, its extensions and its line end.
        if (extensions.size() + 3 > RequestParser::kChunkLineLimit) {
            chunkLineFailed_ = true;
            ec = http::error::bad_chunk_extension;
        }
    }
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   error_code& ec) override {
        return on_body_impl(body, ec);
    }
    void on_finish_impl(error_code&) override {}

    const std::size_t maxBytes_;
    Answer answer_;
    std::size_t trailerBytes_ = 0;
    bool location_ = false;
    bool cacheControl_ = false;
    bool chunkLineFailed_ = false;
};

// One fetch with its redirects, each step a completion handler that holds the fetch alive. A
// step's failure, a failed allocation in it or in the start of its operation too, ends the fetch
// with that failure.
class Fetch : public std::enable_shared_from_this<Fetch> {
public:
    Fetch(asio::io_context& io, const HttpsAddress& address, const FetchSettings& settings,
          NameLookups& lookups, FetchDone done)
        : io_(io), settings_(settings), lookups_(lookups), done_(std::move(done)), at_(address),
          timer_(io) {}

    // A fresh connection to the address, the first one or a redirect's; it starts with the
    // lookup of the provider's (or the proxy's) name.
    void connect() {
        const HttpsAddress& peer = this->peer();
        named_ = settings_.proxy ? "proxy " + peer.host : peer.host;
        stream_.emplace(io_, *settings_.tls);
        lookupEnd_ = std::chrono::steady_clock::now() + settings_.limits.lookup;
        lookupGap_ = std::chrono::milliseconds(1);
        awaitLookup({});
    }

private:
    // Each read takes at most this much, so the buffer holds no more than the bytes that wait
    // within their limit and one read's worth.
    static constexpr std::size_t kReadSize = 16 * 1024;

    const HttpsAddress& peer() const { return settings_.proxy ? *settings_.proxy : at_; }
    beast::tcp_stream& tcpStream() { return beast::get_lowest_layer(*stream_); }

    // The handler that takes the next step, unless the fetch has ended meanwhile.
    template <typename... Args> auto next(void (Fetch::*step)(Args...)) {
        return [self = shared_from_this(), step](Args... args) {
            if (self->finished_) {
                return;
            }
            try {
                (self.get()->*step)(std::forward<Args>(args)...);
            } catch (...) {
                self->finish(std::current_exception(), {});
            }
        };
    }

    // Checks for the lookup's answer at growing gaps (1 ms, 2 ms ... 50 ms) rather than being
    // woken, so that the lookup's thread never has to reach this io_context, which may be gone
    // by the time it ends.
    void awaitLookup(error_code) {
        if (std::optional<std::vector<tcp::endpoint>> found =
                lookups_.addressesOf(peer(), named_)) {
            endpoints_ = std::move(*found);
            openConnection();
            return;
        }
        if (std::chrono::steady_clock::now() >= lookupEnd_) {
            throw FetchError("timeout", "looking up " + named_ + " took longer than " +
                                            seconds(settings_.limits.lookup));
        }
        timer_.expires_after(lookupGap_);
        lookupGap_ = std::min(lookupGap_ * 2, std::chrono::milliseconds(50));
        timer_.async_wait(next(&Fetch::awaitLookup));
    }

    // The TCP connection to the provider, or to the proxy and through it with CONNECT.
    void openConnection() {
        if (endpoints_.empty()) {
            throw FetchError("DNS", "looking up " + named_ + ": no address");
        }
        tcpStream().expires_after(settings_.limits.connect);
        // Over the fetch's own addresses rather than a sequence that the operation would copy:
        // Asio copies it again when it completes, where a failed allocation is not survived.
        tcpStream().async_connect(endpoints_.cbegin(), endpoints_.cend(), next(&Fetch::connected));
    }

    void connected(error_code ec, std::vector<tcp::endpoint>::const_iterator) {
        if (ec) {
            fail(ec, "TCP", "connecting to " + named_ + " port " + peer().port,
                 settings_.limits.connect);
        }
        if (!settings_.proxy) {
            handshake();
            return;
        }
        proxyRequest_.emplace(http::verb::connect, authority(at_, true), 11);
        proxyRequest_->set(http::field::host, authority(at_, true));
        http::async_write(tcpStream(), *proxyRequest_, next(&Fetch::proxyAsked));
    }

    void proxyAsked(error_code ec, std::size_t) {
        if (ec) {
            fail(ec, "proxy", "CONNECT through " + named_, settings_.limits.connect);
        }
        proxyBuffer_.emplace();
        proxyAnswer_.emplace();
        proxyAnswer_->skip(true);
        http::async_read_header(tcpStream(), *proxyBuffer_, *proxyAnswer_,
                                next(&Fetch::proxyAnswered));
    }

    void proxyAnswered(error_code ec, std::size_t) {
        if (ec) {
            fail(ec, "proxy", "CONNECT through " + named_, settings_.limits.connect);
        }
        if (proxyAnswer_->get().result_int() != 200) {
            throw FetchError("proxy", "CONNECT through " + named_ + " answered " +
                                          std::to_string(proxyAnswer_->get().result_int()));
        }
        handshake();
    }

    void handshake() {
        // The provider's name or address to check its certificate against; without it any
        // trusted certificate would pass, so a failure to set it (short of memory) fails the fetch.
        if (!expectPeerName(stream_->native_handle(), at_.host))
            throw FetchError("TLS", "the certificate check cannot take the name " + at_.host);
        tcpStream().expires_after(settings_.limits.answer);
        stream_->async_handshake(asio::ssl::stream_base::client, next(&Fetch::handshaken));
    }

    void handshaken(error_code ec) {
        if (ec == beast::error::timeout) {
            fail(ec, "TLS", "the TLS handshake", settings_.limits.answer);
        }
        if (ec) {
            throw FetchError("TLS", "TLS handshake with " + at_.host + ": " +
                                        handshakeFailure(stream_->native_handle(), ec));
        }
        request_.emplace(http::verb::get, at_.target, 11);
        request_->set(http::field::host, authority(at_, false));
        request_->set(http::field::accept, "application/json");
        request_->set(http::field::user_agent, "korvane-webservice");
        request_->set(http::field::connection, "close");
        http::async_write(*stream_, *request_, next(&Fetch::sent));
    }

    void sent(error_code ec, std::size_t) {
        if (ec) {
            fail(ec, "TCP", "sending the request", settings_.limits.answer);
        }
        parser_.emplace(settings_.limits.maxBytes);
        buffer_.clear();
        read();
    }

    // Parses what has come, a piece at a time, so that what waits unparsed is bounded, and reads
    // more while the answer is not complete.
    void read() {
        while (buffer_.size() > 0 && !parser_->is_done()) {
            error_code ec;
            const std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == http::error::need_more) {
                break;
            }
            if (const std::optional<FetchError> failure = parser_->boundFailure(ec)) {
                throw *failure;
            }
            if (ec) {
                throw FetchError("HTTP", "not a complete HTTP answer: " + ec.message());
            }
        }
        if (parser_->is_done()) {
            answered();
            return;
        }
        parser_->boundPending(
            std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()));
        stream_->async_read_some(buffer_.prepare(kReadSize), next(&Fetch::received));
    }

    void received(error_code ec, std::size_t bytes) {
        buffer_.commit(bytes);
        if (ec == asio::error::eof) {
            // An answer without a length ends with the connection; any other is cut short.
            parser_->put_eof(ec);
            if (ec) {
                throw FetchError("HTTP", "not a complete HTTP answer: " + ec.message());
            }
            answered();
            return;
        }
        if (ec == beast::error::timeout) {
            fail(ec, "timeout", "the answer", settings_.limits.answer);
        }
        if (ec) {
            fail(ec, "TCP", "reading the answer", settings_.limits.answer);
        }
        read();
    }

    void answered() {
        Answer& answer = parser_->answer();
        const bool redirect = answer.status == 301 || answer.status == 302 ||
                              answer.status == 303 || answer.status == 307 || answer.status == 308;
        if (redirect && !answer.location.empty()) {
            if (redirects_ == settings_.limits.maxRedirects) {
                throw FetchError("redirect", "more than " +
                                                 std::to_string(settings_.limits.maxRedirects) +
                                                 " redirects");
            }
            try {
                at_ = redirectTarget(at_, answer.location);
            } catch (const std::runtime_error& e) {
                throw FetchError("redirect", e.what());
            }
            ++redirects_;
            // Posted, so that this connection's handlers have all returned before it goes.
            asio::post(io_, next(&Fetch::connect));
            return;
        }
        if (answer.status != 200) {
            throw FetchError("HTTP status", "HTTP status " + std::to_string(answer.status));
        }
        finish(nullptr, FetchedDocument{std::move(answer.body), maxAgeOf(answer.cacheControl)});
    }

    void finish(std::exception_ptr failure, FetchedDocument document) {
        if (finished_) {
            return;
        }
        finished_ = true;
        if (stream_) {
            // Ends an operation that a failing step had started already.
            error_code ignored;
            tcpStream().socket().close(ignored);
        }
        done_(std::move(failure), std::move(document));
    }

    asio::io_context& io_;
    const FetchSettings& settings_;
    NameLookups& lookups_;
    const FetchDone done_;
    HttpsAddress at_;
    int redirects_ = 0;
    bool finished_ = false;
    std::string named_;
    asio::steady_timer timer_;
    std::chrono::steady_clock::time_point lookupEnd_;
    std::chrono::milliseconds lookupGap_{1};
    std::vector<tcp::endpoint> endpoints_;
    std::optional<beast::ssl_stream<beast::tcp_stream>> stream_;
    std::optional<http::request<http::empty_body>> proxyRequest_;
    std::optional<beast::flat_buffer> proxyBuffer_;
    std::optional<http::response_parser<http::empty_body>> proxyAnswer_;
    std::optional<http::request<http::empty_body>> request_;
    std::optional<AnswerParser> parser_;
    beast::flat_buffer buffer_;
};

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

// What a lookup's thread hands over; the fetch that started it may have given up by then.
struct NameLookups::Lookup {
    Lookup(std::string host, std::string port) : host(std::move(host)), port(std::move(port)) {}

    const std::string host;
    const std::string port;
    std::mutex lock;
    bool finished = false;
    bool failed = false;
    std::vector<tcp::endpoint> endpoints;
    std::string error;

    bool done() {
        const std::lock_guard hold(lock);
        return finished;
    }
};

NameLookups::NameLookups(NameLookup lookup) : lookup_(std::move(lookup)) {}

NameLookups::~NameLookups() {
    if (!thread_.joinable()) {
        return;
    }
    if (current_->done()) {
        // Its thread has no more to do than to end.
        thread_.join();
        return;
    }
    keepLibraryLoadedForThreads();
    thread_.detach();
}

void NameLookups::join() {
    thread_.join();
    current_.reset();
}

void NameLookups::start(const HttpsAddress& peer) {
    auto lookup = std::make_shared<Lookup>(peer.host, peer.port);
    try {
        thread_ = std::thread([lookup, resolve = lookup_] {
            std::vector<tcp::endpoint> endpoints;
            std::string error;
            bool failed = false;
            try {
                endpoints = resolve(lookup->host, lookup->port);
            } catch (const std::exception& e) {
                failed = true;
                try {
                    error = e.what();
                } catch (...) {
                    // No memory for the reason: the failure is told without it.
                }
            } catch (...) {
                failed = true;
            }
            const std::lock_guard hold(lookup->lock);
            lookup->endpoints = std::move(endpoints);
            lookup->error = std::move(error);
            lookup->failed = failed;
            lookup->finished = true;
        });
    } catch (const std::system_error& e) {
        throw FetchError("DNS", std::string("no thread for the lookup: ") + e.what());
    }
    current_ = std::move(lookup);
}

std::optional<std::vector<tcp::endpoint>> NameLookups::addressesOf(const HttpsAddress& peer,
                                                                   const std::string& named) {
    if (current_ && current_->done()) {
        const std::shared_ptr<Lookup> ended = current_;
        join();
        if (ended->host == peer.host && ended->port == peer.port) {
            if (ended->failed) {
                throw FetchError("DNS", "looking up " + named + ": " +
                                            (ended->error.empty() ? "it failed" : ended->error));
            }
            return std::move(ended->endpoints);
        }
    }
    if (!current_) {
        start(peer);
    }
    return std::nullopt;
}

bool expectPeerName(SSL* ssl, const std::string& host) {
    X509_VERIFY_PARAM* check = SSL_get0_param(ssl);
    const bool named = isIpAddress(host)
                           ? X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str()) == 1
                           : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                                 X509_VERIFY_PARAM_set1_host(check, host.c_str(), 0) == 1;
    if (!named)
        ERR_clear_error();
    return named;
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
        // Decodes its extensions now: OpenSSL does it once, at the first check that needs them,
        // and a failed allocation then marks the certificate invalid for good.
        X509_check_purpose(certificate, -1, 0);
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

std::weak_ptr<const void> fetchDocument(asio::io_context& io, const HttpsAddress& address,
                                        const FetchSettings& settings, NameLookups& lookups,
                                        FetchDone done) {
    auto fetch = std::make_shared<Fetch>(io, address, settings, lookups, std::move(done));
    fetch->connect();
    return fetch;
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
