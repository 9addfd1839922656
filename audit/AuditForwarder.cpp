#include "audit/AuditForwarder.hpp"

#include "verification/HttpsFetch.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace korvane::plugins::webService {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
// Over the socket itself, not Beast's tcp_stream: a TLS operation that ends at once (a write
// that fails in its first step) completes through a read of no bytes on the layer below, while
// the connection's reader has a read pending there. On a socket that empty read completes at
// once and touches nothing; tcp_stream takes it for a second read and asserts. The deadlines
// are the connection's own timer.
using Stream = asio::ssl::stream<tcp::socket>;

namespace {

constexpr std::chrono::seconds kConnectDeadline{5};
constexpr std::chrono::seconds kWriteDeadline{10};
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

} // namespace

struct AuditForwarder::Sender {
    explicit Sender(const ForwardSettings& settings)
        : tls(makeTlsContext(settings.trustedCertificates)), collector{.text = settings.address,
                                                                       .host = settings.host,
                                                                       .port = settings.port,
                                                                       .target = "/"},
          retry(settings.firstRetry) {
        // So that taking a batch from the queue never allocates.
        batch.reserve(kBatchRecords);
    }

    std::shared_ptr<asio::ssl::context> tls;
    const HttpsAddress collector;
    // Before the context, whose handlers' connections use it.
    NameLookups lookups{systemLookup};
    asio::io_context io;
    // The wait for the next connection attempt, or a connection's wait for records.
    asio::steady_timer wake{io};
    asio::steady_timer deadline{io};
    const std::string hostName = syslogHostName();
    bool stopping = false;
    bool drainArmed = false;
    bool finished = false;
    bool waitPending = false;
    std::chrono::steady_clock::time_point drainEnd;
    // The records being sent, first in line across reconnections until they are.
    std::vector<Entry> batch;
    std::chrono::milliseconds retry;
    // Why the collector cannot be reached, as last logged; empty while it can. A failure is
    // logged once, and again when its reason changes.
    std::string waiting;
    std::weak_ptr<Connection> current;

    void armDrain() {
        deadline.expires_at(drainEnd);
        // Whatever is still on its way then (a connection attempt, a write) is given up.
        deadline.async_wait([this](const error_code&) {
            finished = true;
            io.stop();
        });
        drainArmed = true;
    }
};

// One connection to the collector, from the lookup of its name to its end, each step a
// completion handler that holds it alive. A step's failure, a failed allocation in it or in the
// start of its operation too, ends the connection; the forwarder then tries again.
class AuditForwarder::Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(AuditForwarder& forwarder)
        : forwarder_(forwarder), sender_(*forwarder.sender_), stream_(sender_.io, *sender_.tls),
          timer_(sender_.io), deadline_(sender_.io) {}

    void start();
    bool ended() const { return ended_; }

    void end(const char* failure) {
        if (ended_)
            return;
        ended_ = true;
        // Ends the operations still under way.
        error_code ignored;
        socket().close(ignored);
        deadline_.cancel();
        forwarder_.connected_.store(false, std::memory_order_relaxed);
        if (established_)
            forwarder_.lost();
        else
            forwarder_.attemptFailed(failure);
    }

private:
    tcp::socket& socket() { return stream_.next_layer(); }

    // The handler that takes the next step, unless the connection has ended meanwhile.
    template <typename... Args> auto next(void (Connection::*step)(Args...)) {
        return [self = shared_from_this(), step](Args... args) {
            if (self->ended_)
                return;
            try {
                (self.get()->*step)(std::forward<Args>(args)...);
            } catch (const std::exception& e) {
                self->end(e.what());
            } catch (...) {
                self->end("it failed");
            }
        };
    }

    // Ends the connection unless the step under way ends before `limit`: `doing` says what took
    // too long.
    void expectWithin(std::chrono::steady_clock::duration limit, const char* doing) {
        doing_ = doing;
        deadline_.expires_after(limit);
        deadline_.async_wait(next(&Connection::deadlinePassed));
    }
    void expectNothing() { deadline_.expires_at(std::chrono::steady_clock::time_point::max()); }

    void deadlinePassed(error_code) {
        // A wait cancelled, or one that ended just before the step's end set another.
        if (deadline_.expiry() > std::chrono::steady_clock::now())
            return;
        throw std::runtime_error(std::string(doing_) + ": it took too long");
    }

    void begin(error_code) {
        lookupEnd_ = std::chrono::steady_clock::now() + kConnectDeadline;
        awaitLookup({});
    }

    // Checks for the lookup's answer at growing gaps (1 ms, 2 ms ... 50 ms): its thread never
    // reaches this io_context, and stop() does not wait for it.
    void awaitLookup(error_code) {
        if (auto found = sender_.lookups.addressesOf(sender_.collector, sender_.collector.host)) {
            endpoints_ = std::move(*found);
            openConnection();
            return;
        }
        if (std::chrono::steady_clock::now() >= lookupEnd_)
            throw std::runtime_error("looking up " + sender_.collector.host + " took too long");
        timer_.expires_after(lookupGap_);
        lookupGap_ = std::min(lookupGap_ * 2, std::chrono::milliseconds(50));
        timer_.async_wait(next(&Connection::awaitLookup));
    }

    void openConnection() {
        if (endpoints_.empty())
            throw std::runtime_error("looking up " + sender_.collector.host + ": no address");
        expectWithin(kConnectDeadline, "connecting");
        // Over the connection's own addresses, which the operation does not copy.
        asio::async_connect(socket(), endpoints_.cbegin(), endpoints_.cend(),
                            next(&Connection::connected));
    }

    void connected(error_code ec, std::vector<tcp::endpoint>::const_iterator) {
        if (ec)
            throw std::runtime_error("connecting: " + ec.message());
        if (!expectPeerName(stream_.native_handle(), sender_.collector.host))
            throw std::runtime_error("the certificate check cannot take the name " +
                                     sender_.collector.host);
        // Within what is left of the connection's deadline.
        doing_ = "TLS handshake";
        stream_.async_handshake(asio::ssl::stream_base::client, next(&Connection::handshaken));
    }

    void handshaken(error_code ec) {
        if (ec) {
            const long verified = SSL_get_verify_result(stream_.native_handle());
            throw std::runtime_error("TLS handshake: " +
                                     (verified != X509_V_OK
                                          ? std::string("certificate not accepted: ") +
                                                X509_verify_cert_error_string(verified)
                                          : ec.message()));
        }
        expectNothing();
        established_ = true;
        forwarder_.established();
        // The collector sends nothing but TLS's own messages: a read that ends means that it
        // closed the connection, before a write could find out.
        readSome({}, 0);
        sendNext();
    }

    void readSome(error_code ec, std::size_t) {
        if (!ec) {
            stream_.async_read_some(asio::buffer(discarded_), next(&Connection::readSome));
            return;
        }
        if (!shutDown_)
            throw std::runtime_error("the connection ended");
        // The collector has closed its side after the last record: all sent has arrived.
        ended_ = true;
        error_code ignored;
        socket().close(ignored);
        deadline_.cancel();
        sender_.finished = true;
        sender_.io.stop();
    }

    void sendNext() {
        if (sender_.batch.empty())
            forwarder_.takeBatch();
        if (sender_.batch.empty()) {
            if (sender_.stopping) {
                // Ends the sending side after the last record and waits for the collector to
                // close its own, so that nothing sent is lost in the close.
                forwarder_.connected_.store(false, std::memory_order_relaxed);
                error_code ignored;
                socket().shutdown(tcp::socket::shutdown_send, ignored);
                shutDown_ = true;
                return;
            }
            sender_.wake.expires_after(std::chrono::seconds(1));
            sender_.wake.async_wait(next(&Connection::woken));
            return;
        }
        frames_.clear();
        for (const Entry& entry : sender_.batch)
            frames_ += frame(entry.seq, entry.line, sender_.hostName, forwarder_.port_);
        expectWithin(kWriteDeadline, "writing");
        asio::async_write(stream_, asio::buffer(frames_), next(&Connection::written));
    }

    void woken(error_code) { sendNext(); }

    void written(error_code ec, std::size_t) {
        if (ec)
            throw std::runtime_error("writing: " + ec.message());
        expectNothing();
        forwarder_.sent_.fetch_add(sender_.batch.size(), std::memory_order_relaxed);
        sender_.batch.clear();
        {
            const std::lock_guard lock(forwarder_.mutex_);
            forwarder_.sendingFrom_ = 0;
        }
        sendNext();
    }

    AuditForwarder& forwarder_;
    Sender& sender_;
    Stream stream_;
    asio::steady_timer timer_;
    // The deadline of the step under way (connection and handshake, or a write).
    asio::steady_timer deadline_;
    const char* doing_ = "";
    std::chrono::steady_clock::time_point lookupEnd_;
    std::chrono::milliseconds lookupGap_{1};
    std::vector<tcp::endpoint> endpoints_;
    std::string frames_;
    char discarded_[512];
    bool established_ = false;
    bool shutDown_ = false;
    bool ended_ = false;
};

void AuditForwarder::Connection::start() {
    next (&Connection::begin)(error_code{});
}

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
    asio::post(sender_->io, [this] { connect(); });
    thread_ = std::thread([this] { serve(); });
}

void AuditForwarder::stop(std::chrono::milliseconds drain) {
    if (!thread_.joinable())
        return;
    Sender& sender = *sender_;
    const auto drainEnd = std::chrono::steady_clock::now() + drain;
    asio::post(sender.io, [&sender, drainEnd] {
        sender.stopping = true;
        sender.drainEnd = drainEnd;
        sender.armDrain();
        sender.wake.cancel();
    });
    thread_.join();
}

void AuditForwarder::serve() {
    Sender& sender = *sender_;
    while (!sender.finished) {
        bool threw = false;
        try {
            sender.io.run();
        } catch (...) {
            // A failure inside Asio's own handlers, which lost the operation it completed.
            threw = true;
        }
        if (sender.finished)
            break;
        if (!threw)
            sender.waitPending = false;
        sender.io.restart();
        try {
            recover();
        } catch (...) {
            // Not even the next attempt could be set up: give memory a moment before trying again.
            std::this_thread::sleep_for(settings_.firstRetry);
        }
    }
}

void AuditForwarder::recover() {
    Sender& sender = *sender_;
    if (sender.stopping && !sender.drainArmed)
        sender.armDrain();
    if (const auto connection = sender.current.lock(); connection && !connection->ended()) {
        connection->end("the connection failed");
        return;
    }
    if (!sender.waitPending)
        attemptFailed("the connection failed");
}

bool AuditForwarder::drained() {
    return sender_->stopping && sender_->batch.empty() && queued() == 0;
}

void AuditForwarder::connect() {
    Sender& sender = *sender_;
    if (drained()) {
        sender.finished = true;
        sender.io.stop();
        return;
    }
    const auto connection = std::make_shared<Connection>(*this);
    sender.current = connection;
    connection->start();
}

void AuditForwarder::retryAfter(std::chrono::milliseconds gap) {
    Sender& sender = *sender_;
    sender.wake.expires_after(gap);
    sender.wake.async_wait([this](const error_code&) {
        sender_->waitPending = false;
        connect();
    });
    sender.waitPending = true;
}

void AuditForwarder::attemptFailed(const char* failure) {
    Sender& sender = *sender_;
    // Also while stopping: until the drain's deadline ends the thread.
    retryAfter(sender.retry);
    sender.retry = std::min<std::chrono::milliseconds>(sender.retry * 2, kLongestRetry);
    if (failure != sender.waiting) {
        sender.waiting = failure;
        log_("audit log forwarding to " + settings_.address + ": " + failure +
             "; records wait for the collector");
    }
}

void AuditForwarder::lost() {
    Sender& sender = *sender_;
    retryAfter(std::chrono::milliseconds(0));
    if (!sender.stopping) {
        sender.waiting = "the connection ended";
        log_("audit log forwarding to " + settings_.address + ": " + sender.waiting +
             "; records wait for the collector");
    }
}

void AuditForwarder::established() {
    Sender& sender = *sender_;
    sender.retry = settings_.firstRetry;
    connected_.store(true, std::memory_order_relaxed);
    if (!sender.waiting.empty()) {
        sender.waiting.clear();
        log_("audit log forwarding to " + settings_.address + " works again");
    }
}

void AuditForwarder::takeBatch() {
    std::vector<Entry>& batch = sender_->batch;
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

} // namespace korvane::plugins::webService
