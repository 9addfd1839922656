// The audit trail's forwarding to a collector on loopback, again and again with one failure
// injected: the n-th allocation (C++'s and OpenSSL's) or thread start on the forwarder's own
// threads fails, for every n until a run completes without reaching it. Each run must end with
// every record at the collector in the order offered, the ones whose connection failed sent
// again by the next: no crash, no forwarding that stops for good.
#include "audit/AuditForwarder.hpp"

#include "support/AllocationFaults.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestCertificate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvane::plugins::webService::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A syslog collector over TLS with octet-counting framing: the seq of each whole message it
// receives, in the order received, over all its connections.
class Collector {
public:
    explicit Collector(const korvane::test::TestCertificate& certificate) {
        tls_.use_certificate_chain_file(certificate.path().string());
        tls_.use_private_key_file(certificate.path().string(), asio::ssl::context::pem);
        port_ = korvane::test::startOnLoopback(io_, acceptor_, 0, thread_, accept());
    }
    ~Collector() { korvane::test::stopOnLoopback(io_, thread_); }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    int port() const { return port_; }

    // Each record once, in the order of its first arrival: a batch whose connection failed
    // comes again whole.
    std::vector<std::uint64_t> records() const {
        const std::lock_guard lock(mutex_);
        std::vector<std::uint64_t> first;
        std::set<std::uint64_t> seen;
        for (const std::uint64_t seq : received_) {
            if (seen.insert(seq).second)
                first.push_back(seq);
        }
        return first;
    }

    void clear() {
        const std::lock_guard lock(mutex_);
        received_.clear();
    }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    // Reads until the forwarder ends its side (or fails), then closes.
    asio::awaitable<void> serve(tcp::socket socket) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
        boost::system::error_code ec;
        co_await stream.async_handshake(asio::ssl::stream_base::server,
                                        asio::redirect_error(asio::use_awaitable, ec));
        std::string pending;
        char chunk[4096];
        while (!ec) {
            const std::size_t bytes = co_await stream.async_read_some(
                asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
            pending.append(chunk, bytes);
            takeMessages(pending);
        }
    }

    void takeMessages(std::string& pending) {
        for (;;) {
            const std::size_t space = pending.find(' ');
            if (space == std::string::npos)
                return;
            const std::size_t length = std::stoul(pending.substr(0, space));
            if (pending.size() < space + 1 + length)
                return;
            const std::string message = pending.substr(space + 1, length);
            pending.erase(0, space + 1 + length);
            const std::size_t seq = message.find("seq=\"");
            ASSERT_NE(seq, std::string::npos) << message;
            const std::lock_guard lock(mutex_);
            received_.push_back(std::stoull(message.substr(seq + 5)));
        }
    }

    asio::io_context io_;
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::uint64_t> received_;
};

// Waits until the condition holds, for a long time at most.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 60000 && !condition(); ++i)
        std::this_thread::sleep_for(1ms);
    return condition();
}

struct Faults {
    const char* name;
    korvane::test::Countdown& countdown;
};

TEST(AuditForwarderFaults, EveryRecordArrivesInOrderWhateverFails) {
    korvane::test::setExempt(true);
    const korvane::test::TestCertificate certificate;
    korvane::test::exemptThreadsStarted(true);
    Collector collector(certificate);
    korvane::test::exemptThreadsStarted(false);
    const ForwardSettings settings{.address = "127.0.0.1:" + std::to_string(collector.port()),
                                   .host = "127.0.0.1",
                                   .port = std::to_string(collector.port()),
                                   .trustedCertificates = certificate.path(),
                                   .firstRetry = 1ms};
    const std::vector<std::uint64_t> all{1, 2, 3, 4};

    for (const Faults& faults : {Faults{"allocations", korvane::test::allocationFaults()},
                                 Faults{"thread starts", korvane::test::threadFaults()}}) {
        const korvane::test::FaultRun run = korvane::test::failEachInTurn(
            faults.countdown, [&](long n, const std::function<void()>& arm) {
                SCOPED_TRACE(std::string(faults.name) + ", failure " + std::to_string(n));
                collector.clear();
                AuditForwarder forwarder(settings, 8443, [](const std::string&) {});
                forwarder.offer(1, R"({"time":"2027-01-05T04:00:00Z","event":"write","n":1})");
                forwarder.offer(2, R"({"time":"2027-01-05T04:00:01Z","event":"write","n":2})");
                arm();
                forwarder.start();
                // The second pair finds the forwarder connected and waiting for records.
                const bool firstSent = eventually([&] { return forwarder.sent() == 2; });
                forwarder.offer(3, R"({"time":"2027-01-05T04:00:02Z","event":"read","n":3})");
                forwarder.offer(4, R"({"time":"2027-01-05T04:00:03Z","event":"read","n":4})");
                const bool allSent = firstSent && eventually([&] { return forwarder.sent() == 4; });
                forwarder.stop(10s);
                faults.countdown = -1;
                const bool arrived =
                    allSent && eventually([&] { return collector.records().size() >= 4; });
                if (!arrived) {
                    ADD_FAILURE() << "records sent " << forwarder.sent() << ", dropped "
                                  << forwarder.dropped() << ", queued " << forwarder.queued()
                                  << ", received " << collector.records().size()
                                  << " after a failure at:";
                    korvane::test::printFailureSite();
                    return;
                }
                EXPECT_EQ(collector.records(), all);
                EXPECT_EQ(forwarder.dropped(), 0u);
                EXPECT_EQ(forwarder.queued(), 0u);
                EXPECT_EQ(forwarder.settledThrough(), 4u);
            });
        EXPECT_GT(run.points, 0) << faults.name << ": no failure was reached";
        if (&faults.countdown == &korvane::test::allocationFaults()) {
            EXPECT_GT(run.openSsl, 0) << "OpenSSL's allocations are among those";
        }
        std::cout << faults.name << ": " << run.points << " points failed in turn, " << run.openSsl
                  << " of the last run's allocations OpenSSL's\n";
    }
    korvane::test::setExempt(false);
}

} // namespace
} // namespace korvane::plugins::webService::test
