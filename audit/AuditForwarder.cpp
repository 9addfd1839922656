#include "audit/AuditForwarder.hpp"

#include "verification/HttpsFetch.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace korvane::plugins::webService {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using Stream = beast::ssl_stream<beast::tcp_stream>;

namespace {

constexpr std::chrono::seconds kConnectDeadline{5};
constexpr std::chrono::seconds kWriteDeadline{10};
constexpr std::chrono::milliseconds kFirstRetry{500};
constexpr std::chrono::seconds kLongestRetry{10};
// One write's worth of records.
constexpr std::size_t kBatchRecords = 256;
constexpr std::size_t kBatchBytes = 1 << 20;

// The text of a member that the trail writes as `"name":"text"` in front of a record's own.
std::string_view frontText(std::string_view line, std::string_view name) {
    const std::string key = "\"" + std::string(name) + "\":\"";
    const auto at = line.find(key);
    if (at == std::string_view::npos)
        return "-";
    const auto start = at + key.size();
    const auto end = line.find('"', start);
    return end == std::string_view::npos ? "-" : line.substr(start, end - start);
}

// The machine's name as a syslog HOSTNAME: printable ASCII without spaces, or "-".
std::string syslogHostName() {
    error_code ec;
    std::string name = asio::ip::host_name(ec);
    const bool fits =
        !ec && !name.empty() && name.size() <= 255 &&
        std::all_of(name.begin(), name.end(), [](char c) { return c > 32 && c < 127; });
    return fits ? name : "-";
}

// A verified TLS connection to the collector; throws std::runtime_error with the reason.
asio::awaitable<std::shared_ptr<Stream>> connectTo(const ForwardSettings& settings,
                                                   asio::ssl::context& tls) {
    const auto executor = co_await asio::this_coro::executor;
    error_code ec;
    tcp::resolver resolver(executor);
    const auto endpoints = co_await resolver.async_resolve(
        settings.host, settings.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        throw std::runtime_error("looking up " + settings.host + ": " + ec.message());
    auto stream = std::make_shared<Stream>(executor, tls);
    beast::get_lowest_layer(*stream).expires_after(kConnectDeadline);
    co_await beast::get_lowest_layer(*stream).async_connect(
        endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        throw std::runtime_error("connecting: " + ec.message());
    if (!expectPeerName(stream->native_handle(), settings.host))
        throw std::runtime_error("the certificate check cannot take the name " + settings.host);
    co_await stream->async_handshake(asio::ssl::stream_base::client,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        const long verified = SSL_get_verify_result(stream->native_handle());
        throw std::runtime_error(
            "TLS handshake: " + (verified != X509_V_OK ? std::string("certificate not accepted: ") +
                                                             X509_verify_cert_error_string(verified)
                                                       : ec.message()));
    }
    beast::get_lowest_layer(*stream).expires_never();
    co_return stream;
}

} // namespace

struct AuditForwarder::Sender {
    explicit Sender(const ForwardSettings& settings)
        : tls(makeTlsContext(settings.trustedCertificates)) {}

    asio::io_context io;
    std::shared_ptr<asio::ssl::context> tls;
    asio::steady_timer wake{io};
    asio::steady_timer deadline{io};
    const std::string hostName = syslogHostName();
    bool stopping = false;
};

AuditForwarder::AuditForwarder(ForwardSettings settings, std::uint16_t port, LogLine log)
    : settings_(std::move(settings)), port_(port), log_(std::move(log)) {
    try {
        sender_ = std::make_unique<Sender>(settings_);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("audit log forward \"trustedCertificates\" \"" +
                                 settings_.trustedCertificates.string() + "\": " + e.what());
    }
}

AuditForwarder::~AuditForwarder() {
    stop(std::chrono::milliseconds(0));
}

std::string AuditForwarder::frame(std::uint64_t seq, std::string_view line,
                                  std::string_view hostName, std::uint16_t port) {
    std::string message = "<110>1 ";
    message.append(frontText(line, "time")).append(" ").append(hostName);
    message.append(" korvane-webservice - ").append(frontText(line, "event"));
    message.append(" [korvane@32473 port=\"").append(std::to_string(port));
    message.append("\" seq=\"").append(std::to_string(seq)).append("\"] ").append(line);
    return std::to_string(message.size()) + " " + message;
}

void AuditForwarder::offer(std::uint64_t seq, std::string_view line) {
    {
        const std::lock_guard lock(mutex_);
        while (!queue_.empty() && (queue_.size() >= settings_.queueRecords ||
                                   queuedBytes_ + line.size() > ForwardSettings::kQueueBytes)) {
            const Entry& oldest = queue_.front();
            if (dropped_.count++ == 0)
                dropped_.first = oldest.seq;
            dropped_.last = oldest.seq;
            queuedBytes_ -= oldest.line.size();
            queue_.pop_front();
            droppedTotal_.fetch_add(1, std::memory_order_relaxed);
        }
        queue_.push_back({seq, std::string(line)});
        queuedBytes_ += line.size();
        lastOffered_ = seq;
    }
    if (idle_.exchange(false))
        asio::post(sender_->io, [sender = sender_.get()] { sender->wake.cancel(); });
}

AuditForwarder::Dropped AuditForwarder::takeDropped() {
    const std::lock_guard lock(mutex_);
    return std::exchange(dropped_, Dropped{});
}

std::uint64_t AuditForwarder::settledThrough() const {
    const std::lock_guard lock(mutex_);
    if (sendingFrom_ != 0)
        return sendingFrom_ - 1;
    return queue_.empty() ? lastOffered_ : queue_.front().seq - 1;
}

std::size_t AuditForwarder::queued() const {
    const std::lock_guard lock(mutex_);
    return queue_.size();
}

void AuditForwarder::start() {
    Sender& sender = *sender_;
    asio::co_spawn(sender.io, run(), asio::detached);
    thread_ = std::thread([&sender] { sender.io.run(); });
}

void AuditForwarder::stop(std::chrono::milliseconds drain) {
    if (!thread_.joinable())
        return;
    Sender& sender = *sender_;
    asio::post(sender.io, [&sender, drain] {
        sender.stopping = true;
        sender.wake.cancel();
        // Whatever is still on its way then (a connection attempt, a write) is given up.
        sender.deadline.expires_after(drain);
        sender.deadline.async_wait([&sender](const error_code&) { sender.io.stop(); });
    });
    thread_.join();
}

asio::awaitable<void> AuditForwarder::run() {
    Sender& sender = *sender_;
    const auto wait = [&sender](std::chrono::steady_clock::duration gap) -> asio::awaitable<void> {
        error_code ignored;
        sender.wake.expires_after(gap);
        co_await sender.wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    };
    std::vector<Entry> batch;
    std::chrono::milliseconds retry = kFirstRetry;
    // Why the collector cannot be reached, as last logged; empty while it can. A failure is
    // logged once, and again when its reason changes.
    std::string waiting;
    while (!sender.stopping || !batch.empty() || queued() > 0) {
        std::shared_ptr<Stream> stream;
        std::string failure;
        try {
            stream = co_await connectTo(settings_, *sender.tls);
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        if (!stream) {
            if (failure != waiting)
                log_("audit log forwarding to " + settings_.address + ": " + failure +
                     "; records wait for the collector");
            waiting = failure;
            // Also while stopping: until the drain's deadline ends the thread.
            co_await wait(retry);
            retry = std::min<std::chrono::milliseconds>(retry * 2, kLongestRetry);
            continue;
        }
        retry = kFirstRetry;
        connected_.store(true, std::memory_order_relaxed);
        if (!waiting.empty())
            log_("audit log forwarding to " + settings_.address + " works again");
        waiting.clear();
        // The collector sends nothing but TLS's own messages: a read that ends means that it
        // closed the connection, before a write could find out.
        auto closed = std::make_shared<bool>(false);
        asio::co_spawn(
            sender.io,
            [stream, closed, &sender]() -> asio::awaitable<void> {
                char discarded[512];
                error_code ec;
                while (!ec)
                    co_await stream->async_read_some(asio::buffer(discarded),
                                                     asio::redirect_error(asio::use_awaitable, ec));
                *closed = true;
                sender.wake.cancel();
            },
            asio::detached);
        while (!*closed) {
            if (batch.empty()) {
                const std::lock_guard lock(mutex_);
                std::size_t bytes = 0;
                while (!queue_.empty() && batch.size() < kBatchRecords && bytes < kBatchBytes) {
                    bytes += queue_.front().line.size();
                    queuedBytes_ -= queue_.front().line.size();
                    batch.push_back(std::move(queue_.front()));
                    queue_.pop_front();
                }
                sendingFrom_ = batch.empty() ? 0 : batch.front().seq;
                idle_.store(batch.empty(), std::memory_order_relaxed);
            }
            if (batch.empty()) {
                if (sender.stopping)
                    break;
                co_await wait(std::chrono::seconds(1));
                continue;
            }
            std::string frames;
            for (const Entry& entry : batch)
                frames += frame(entry.seq, entry.line, sender.hostName, port_);
            error_code ec;
            beast::get_lowest_layer(*stream).expires_after(kWriteDeadline);
            co_await asio::async_write(*stream, asio::buffer(frames),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                break;
            beast::get_lowest_layer(*stream).expires_never();
            sent_.fetch_add(batch.size(), std::memory_order_relaxed);
            batch.clear();
            const std::lock_guard lock(mutex_);
            sendingFrom_ = 0;
        }
        connected_.store(false, std::memory_order_relaxed);
        if (sender.stopping && batch.empty() && !*closed) {
            // Ends the sending side after the last record and waits for the collector to close
            // its own, so that nothing sent is lost in the close.
            error_code ignored;
            beast::get_lowest_layer(*stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
            while (!*closed)
                co_await wait(std::chrono::seconds(1));
            break;
        }
        beast::get_lowest_layer(*stream).close();
        if (!sender.stopping) {
            waiting = "the connection ended";
            log_("audit log forwarding to " + settings_.address + ": " + waiting +
                 "; records wait for the collector");
        }
    }
    sender.io.stop();
}

} // namespace korvane::plugins::webService
