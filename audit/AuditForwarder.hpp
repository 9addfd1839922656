#pragma once

#include "audit/AuditLogSettings.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace korvane::plugins::webService {

// Sends a copy of every audit record to a syslog collector: each line as the file holds it, as
// an RFC 5424 message (facility "log audit", the record's time, its event as MSGID, structured
// data "korvane@32473" with the Server's port and the record's seq) over TLS with octet-counting
// framing (RFC 5425). The collector's certificate and name are always verified.
//
// Nothing waits for the collector: offer() puts the line into a bounded queue and a thread of
// the forwarder's own sends it. While the collector cannot be reached the records wait, and are
// sent in order once it can; past the bound the oldest are dropped, counted and handed to the
// trail by takeDropped(), so that a record there (and so at the collector) says which.
//
//     AuditForwarder forwarder(*settings.forward, 8443, log); // throws for unreadable CA files
//     forwarder.start();
//     forwarder.offer(seq, line);                  // under the trail's lock, never waits
//     if (const auto dropped = forwarder.takeDropped(); dropped.count > 0) record(dropped);
//     forwarder.stop(std::chrono::seconds(5));     // sends what it can in that time
//
// The thread's work is completion handlers, each connection an object of its own that they keep
// alive: any failure in one, a failed allocation too, ends the connection (or the attempt) and
// another follows, as after a lost connection; a batch being sent stays first in line. The
// collector's name is looked up on a thread of its own that stop() does not wait for.
class AuditForwarder {
public:
    using LogLine = std::function<void(const std::string& line)>;

    // Records dropped since the last call: how many, and the first and last seq among them.
    struct Dropped {
        std::uint64_t count = 0;
        std::uint64_t first = 0;
        std::uint64_t last = 0;
    };

    AuditForwarder(ForwardSettings settings, std::uint16_t port, LogLine log);
    ~AuditForwarder();
    AuditForwarder(const AuditForwarder&) = delete;
    AuditForwarder& operator=(const AuditForwarder&) = delete;

    void start();
    // Sends what waits for up to `drain` and ends the thread.
    void stop(std::chrono::milliseconds drain);

    // Queues the record's line (without its line end).
    void offer(std::uint64_t seq, std::string_view line);
    Dropped takeDropped();
    // The seq up to which every record offered was sent or dropped: a rotated file whose
    // records all lie there may go.
    std::uint64_t settledThrough() const;

    std::uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
    std::uint64_t dropped() const { return droppedTotal_.load(std::memory_order_relaxed); }
    bool connected() const { return connected_.load(std::memory_order_relaxed); }
    std::size_t queued() const;

    // The syslog message of a record's line: "<110>1 TIME HOST korvane-webservice - EVENT
    // [korvane@32473 port="P" seq="N"] LINE", with its length in front.
    static std::string frame(std::uint64_t seq, std::string_view line, std::string_view hostName,
                             std::uint16_t port);

private:
    struct Entry {
        std::uint64_t seq;
        std::string line;
    };
    struct Sender;
    class Connection;

    void serve();
    void recover();
    void connect();
    void retryAfter(std::chrono::milliseconds gap);
    void attemptFailed(const char* failure);
    void lost();
    void established();
    // Whether stop() has been asked for and all is sent: then the thread ends.
    bool drained();
    void takeBatch();

    const ForwardSettings settings_;
    const std::uint16_t port_;
    const LogLine log_;
    std::unique_ptr<Sender> sender_;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::deque<Entry> queue_;
    std::size_t queuedBytes_ = 0;
    // The first seq of the batch being sent, 0 when none is.
    std::uint64_t sendingFrom_ = 0;
    std::uint64_t lastOffered_ = 0;
    Dropped dropped_;

    std::atomic<bool> idle_{false};
    std::atomic<bool> connected_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> droppedTotal_{0};
};

} // namespace korvane::plugins::webService
