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

Limits capped() {
    Limits limits;
    limits.maxConnections = 8;
    limits.keepAliveTimeout = std::chrono::seconds(10);
    return limits;
}

// A kit limited to 8 connections, which it keeps. Requests for "/hold" wait until the test
// releases them; every other request is answered at once.
class CappedKit {
public:
    CappedKit() : kit_(&kCallbacks, this, capped()) {
        const std::string ports = "127.0.0.1:" + std::to_string(port_) + "s";
        const std::string certificate = certificate_.path().string();
        const char* options[] = {"listening_ports", ports.c_str(), "ssl_certificate",
                                 certificate.c_str(), nullptr};
        if (!kit_.start(options)) {
            throw std::runtime_error("kit did not start");
        }
    }
    ~CappedKit() {
        release();
        kit_.stop();
    }

    int port() const { return port_; }
    // Waits until the kit counts a kept connection as waiting for its next request (the client
    // has its answer a moment before); false when that never happens.
    bool keptConnectionWaits() {
        for (const auto end = std::chrono::steady_clock::now() + test::kClientTimeout;
             std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
            if (kit_.waitingConnections() == 1) {
                return true;
            }
        }
        return false;
    }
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
    static CappedKit& of(const httplib_context* ctx) {
        return *static_cast<CappedKit*>(ctx->userData);
    }
    static int onRequest(const httplib_context* ctx, httplib_connection* conn) {
        CappedKit& self = of(ctx);
        if (std::string(httplib_get_request_info(conn)->local_uri) == "/hold") {
            self.held_.set_value();
            self.released_.wait();
        }
        httplib_write(ctx, conn, kOk.data(), kOk.size());
        return 1;
    }
    static int onLog(const httplib_context* ctx, const httplib_connection*, const char* message) {
        CappedKit& self = of(ctx);
        std::lock_guard lock(self.mutex_);
        self.log_ += std::string(message) + "\n";
        return 1;
    }
    static constexpr httplib_callbacks kCallbacks{onRequest, onLog, nullptr};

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

TEST(ConnectionCap, ClosesIdleConnectionsForNewOnesBeyondTheCapKeptOnesFirst) {
    CappedKit kit;
    // The oldest connection is busy in the callback, so it is never the one closed.
    TlsClient busy(kit.port());
    std::future<void> held = kit.held();
    busy.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
    held.wait();
    std::vector<std::unique_ptr<TcpConnection>> idle;
    for (int i = 0; i < 6; ++i) {
        idle.push_back(std::make_unique<TcpConnection>(kit.port(), std::chrono::milliseconds(300)));
    }
    // The newest, but kept between two requests.
    TlsClient kept(kit.port());
    kept.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(kept.readResponse(), kOk);
    ASSERT_TRUE(kit.keptConnectionWaits());

    // The ninth connection: the kept one makes room for it. It is closed by the kit, so it has
    // left the kit's count once the client sees the end.
    const auto closingExchange = [&] {
        TlsClient client(kit.port());
        client.send("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        return client.readAll();
    };
    const std::string closingOk =
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(closingExchange(), closingOk);
    EXPECT_EQ(kept.readAll(), "");
    EXPECT_THROW(idle[0]->readAll(), std::runtime_error) << "the oldest idle one stays open";
    // Full again: now the oldest idle one goes.
    idle.push_back(std::make_unique<TcpConnection>(kit.port(), std::chrono::milliseconds(300)));
    EXPECT_EQ(closingExchange(), closingOk);
    EXPECT_EQ(idle[0]->readAll(), "");
    EXPECT_THROW(idle[1]->readAll(), std::runtime_error) << "the next idle one stays open";
    EXPECT_THAT(kit.logText(), ::testing::HasSubstr("idle connection closed to make room"));

    kit.release();
    EXPECT_EQ(busy.readResponse(), kOk);
}

} // namespace
} // namespace korvane::libhttp
