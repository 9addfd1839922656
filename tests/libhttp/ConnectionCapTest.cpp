#include "AnswerText.hpp"
#include "libhttp/Kit.hpp"
#include "support/TcpConnection.hpp"
#include "support/TestCertificate.hpp"
#include "support/TlsClient.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane::libhttp {
namespace {

using test::TcpConnection;
using test::TlsClient;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
const std::string kMissing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
const std::string kExpired = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";

Limits capped(std::size_t provenPerClient) {
    Limits limits;
    limits.maxConnections = 8;
    limits.provenPerClient = provenPerClient;
    limits.keepAliveTimeout = std::chrono::seconds(10);
    return limits;
}

// A kit limited to 8 connections, which it keeps. A request with "Authorization: good" is granted
// (it passes the access rules); one with "Authorization: expired" is answered 401, one for
// "/missing" 404. Requests for "/hold" wait until the test releases them; every other request is
// answered 200 at once.
class CappedKit final : private korvane::libhttp::Handler {
public:
    explicit CappedKit(std::size_t provenPerClient = 8)
        : kit_(*this, optionsFor(port_, certificate_, provenPerClient)) {
        if (!kit_.start()) {
            throw std::runtime_error("kit did not start");
        }
    }
    ~CappedKit() {
        release();
        kit_.stop();
    }

    int port() const { return port_; }
    // Waits until the kit holds `count` connections and none more has come; false when that never
    // happens. Connections are counted by the kit a moment after the client has connected.
    bool holds(std::size_t count) {
        return eventually([&] { return kit_.connections() == count; });
    }
    // Waits until the kit counts `count` kept connections as idle, waiting for their next request
    // (the client has its answer a moment before the kit has written its last byte).
    bool keptConnectionsWait(std::size_t count) {
        return eventually([&] {
            korvane::libhttp::Stats figures;
            kit_.stats(figures);
            return figures.open_idle == count;
        });
    }
    std::size_t connections() { return kit_.connections(); }
    std::future<void> held() { return held_.get_future(); }
    void release() {
        if (!releaseSent_) {
            releaseSent_ = true;
            release_.set_value();
        }
    }
    std::string logText() {
        std::lock_guard lock(mutex_);
        return log_;
    }

private:
    template <class Condition> static bool eventually(Condition condition) {
        for (const auto end = std::chrono::steady_clock::now() + test::kClientTimeout;
             std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
            if (condition()) {
                return true;
            }
        }
        return false;
    }
    static korvane::libhttp::Options optionsFor(int port, const test::TestCertificate& certificate,
                                                std::size_t provenPerClient) {
        korvane::libhttp::Options options;
        options.address = "127.0.0.1";
        options.port = static_cast<std::uint16_t>(port);
        options.certificateFile = certificate.path().string();
        options.headChecks = false;
        options.limits = capped(provenPerClient);
        return options;
    }
    korvane::libhttp::Next checkCallback(korvane::libhttp::Request&) override {
        return korvane::libhttp::Next::readBody;
    }
    korvane::libhttp::Next requestCallback(korvane::libhttp::Request& request) override {
        const std::string* answer = &kOk;
        if (const auto authorization = request.headers().find("Authorization")) {
            if (*authorization == "good") {
                request.grant();
            } else if (*authorization == "expired") {
                answer = &kExpired;
            }
        }
        const std::string_view path = request.path().value_or("");
        if (path == "/hold") {
            held_.set_value();
            released_.wait();
        } else if (path == "/missing") {
            answer = &kMissing;
        }
        test::answerText(request, *answer);
        return korvane::libhttp::Next::answered;
    }
    void logCallback(std::string_view message) override {
        std::lock_guard lock(mutex_);
        log_ += std::string(message) + "\n";
    }

    test::TestCertificate certificate_;
    int port_ = test::freeLoopbackPort();
    std::promise<void> held_;
    std::promise<void> release_;
    bool releaseSent_ = false;
    std::shared_future<void> released_ = release_.get_future().share();
    std::mutex mutex_;
    std::string log_;
    httplib_context kit_;
};

const std::string kGood = "GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: good\r\n\r\n";
const std::string kAnonymous = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";

// A kept connection marked by a granted request.
std::unique_ptr<TlsClient> provenClient(CappedKit& kit) {
    auto client = std::make_unique<TlsClient>(kit.port());
    client->send(kGood);
    EXPECT_EQ(client->readResponse(), kOk);
    return client;
}

TEST(ConnectionCap, ANewConnectionTakesThePlaceOfTheOldestNotMarked) {
    CappedKit kit;
    // Oldest of all, but marked: kept between requests, and one busy in its callback.
    std::vector<std::unique_ptr<TlsClient>> proven;
    proven.push_back(provenClient(kit));
    proven.push_back(provenClient(kit));
    ASSERT_TRUE(kit.keptConnectionsWait(2));
    std::unique_ptr<TlsClient> busy = provenClient(kit);
    std::future<void> held = kit.held();
    busy->send("GET /hold HTTP/1.1\r\nHost: h\r\nAuthorization: good\r\n\r\n");
    held.wait();
    // Without a token: one kept after an answered request, then bare connections.
    TlsClient anonymous(kit.port());
    anonymous.send(kAnonymous);
    EXPECT_EQ(anonymous.readResponse(), kOk);
    std::vector<std::unique_ptr<TcpConnection>> bare;
    for (int i = 0; i < 4; ++i) {
        bare.push_back(std::make_unique<TcpConnection>(kit.port(), std::chrono::milliseconds(300)));
    }
    ASSERT_TRUE(kit.holds(8));

    // Each new connection at the cap closes the oldest that showed no token, whatever it does,
    // and the count never passes the cap.
    TlsClient first(kit.port());
    EXPECT_EQ(anonymous.readAll(), "");
    first.send(kGood);
    EXPECT_EQ(first.readResponse(), kOk);
    EXPECT_EQ(kit.connections(), 8U);
    std::vector<std::unique_ptr<TcpConnection>> newer;
    for (int i = 0; i < 3; ++i) {
        newer.push_back(
            std::make_unique<TcpConnection>(kit.port(), std::chrono::milliseconds(300)));
        EXPECT_EQ(bare[i]->readAll(), "") << i;
        ASSERT_TRUE(kit.holds(8));
    }
    EXPECT_THROW(bare[3]->readAll(), std::runtime_error) << "the newest bare one stays open";
    EXPECT_THAT(kit.logText(),
                ::testing::HasSubstr("connection without a granted request closed to make room"));

    // Those that showed a token were never touched.
    for (const auto& client : proven) {
        client->send(kAnonymous);
        EXPECT_EQ(client->readResponse(), kOk);
    }
    kit.release();
    EXPECT_EQ(busy->readResponse(), kOk);
}

// With every connection held granted, the one idle longest makes room; a new one is refused only
// while every one held is busy.
TEST(ConnectionCap, DisplacesTheGrantedConnectionIdleLongestAndRefusesOnlyWhenAllAreBusy) {
    CappedKit kit;
    std::vector<std::unique_ptr<TlsClient>> proven;
    for (int i = 0; i < 8; ++i) {
        proven.push_back(provenClient(kit));
        ASSERT_TRUE(kit.keptConnectionsWait(proven.size()));
    }

    TlsClient next(kit.port());
    next.send(kGood);
    EXPECT_EQ(next.readResponse(), kOk);
    EXPECT_EQ(proven.front()->readAll(), "") << "the first kept idle longest";
    EXPECT_THAT(kit.logText(),
                ::testing::HasSubstr("kept connection idle longest closed to make room"));
    proven.erase(proven.begin());

    // Every one of them busy, within its next head: none makes room.
    for (const auto& client : proven) {
        client->send("GET /x HTTP/1.1\r\n");
    }
    next.send("GET /x HTTP/1.1\r\n");
    ASSERT_TRUE(kit.keptConnectionsWait(0));
    TcpConnection refused(kit.port());
    EXPECT_EQ(refused.readAll(), "");
    EXPECT_EQ(kit.connections(), 8U);
    EXPECT_THAT(kit.logText(), ::testing::HasSubstr("connection refused: every connection held "
                                                    "has had a request granted and is busy"));
    for (const auto& client : proven) {
        client->send("Host: h\r\n\r\n");
        EXPECT_EQ(client->readResponse(), kOk);
    }
}

// A connection is marked only by a granted request answered below 400, a 401 takes the mark
// back, and a client keeps only so many marked connections: the others make room at the cap as
// those never granted do.
TEST(ConnectionCap, MarksOnlyGrantedAnswersBelow400AndSoManyPerClient) {
    CappedKit kit(2);
    std::unique_ptr<TlsClient> first = provenClient(kit);
    std::unique_ptr<TlsClient> expired = provenClient(kit);
    expired->send("GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: expired\r\n\r\n");
    EXPECT_EQ(expired->readResponse(), kExpired);
    TlsClient missing(kit.port());
    missing.send("GET /missing HTTP/1.1\r\nHost: h\r\nAuthorization: good\r\n\r\n");
    EXPECT_EQ(missing.readResponse(), kMissing);
    // In the place the 401 gave back; then one past the client's two.
    std::unique_ptr<TlsClient> second = provenClient(kit);
    std::unique_ptr<TlsClient> beyond = provenClient(kit);
    std::vector<std::unique_ptr<TcpConnection>> bare;
    for (int i = 0; i < 3; ++i) {
        bare.push_back(std::make_unique<TcpConnection>(kit.port(), std::chrono::milliseconds(300)));
    }
    ASSERT_TRUE(kit.holds(8));

    // Oldest first among those not marked.
    std::vector<std::unique_ptr<TcpConnection>> newer;
    for (TlsClient* displaced : {expired.get(), &missing, beyond.get()}) {
        newer.push_back(
            std::make_unique<TcpConnection>(kit.port(), std::chrono::milliseconds(300)));
        EXPECT_EQ(displaced->readAll(), "");
        ASSERT_TRUE(kit.holds(8));
    }
    for (TlsClient* kept : {first.get(), second.get()}) {
        kept->send(kAnonymous);
        EXPECT_EQ(kept->readResponse(), kOk);
    }
}

} // namespace
} // namespace korvane::libhttp
