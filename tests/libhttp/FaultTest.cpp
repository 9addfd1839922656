// The kit's exchanges run again and again with one failure injected: the n-th allocation (or
// thread creation) on the kit's threads fails, for every n until the exchange completes without
// reaching it. Allocations are C++'s and OpenSSL's alike, wherever they are made. Each run must end
// with the client answered or its connection closed, and the kit must go on serving;
// AddressSanitizer reports anything leaked on the way.
#include "AnswerText.hpp"
#include "libhttp/Kit.hpp"
#include "support/AllocationFaults.hpp"
#include "support/TcpConnection.hpp"
#include "support/TestCertificate.hpp"
#include "support/TlsClient.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {
namespace {

using korvane::libhttp::Limits;

// A request for "/slow" is held until the loop has tried to let another thread in (a few
// milliseconds).
void holdIfSlow(const korvane::libhttp::Request& request) {
    if (request.path() == "/slow") {
        const int before = threadsTried();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (threadsTried() == before && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

const std::string kUnauthorized = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";

// Answers every request with its path and body. On its head it refuses a body still on its way,
// and marks the connection on any other request's head, which the kit then hands on whole.
class Echo final : public korvane::libhttp::Handler {
public:
    korvane::libhttp::Next requestCallback(korvane::libhttp::Request& request) override {
        const std::string body =
            std::string(request.path().value_or("")).append(request.body().bytes);
        holdIfSlow(request);
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        answerText(request, answer);
        return korvane::libhttp::Next::answered;
    }
    korvane::libhttp::Next checkCallback(korvane::libhttp::Request& request) override {
        if (request.grant()) {
            return korvane::libhttp::Next::readBody;
        }
        holdIfSlow(request);
        answerText(request, kUnauthorized);
        return korvane::libhttp::Next::answered;
    }
    void logCallback(std::string_view) override {}
};

std::string echoed(const std::string& pathAndBody) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pathAndBody.size()) + "\r\n\r\n" +
           pathAndBody;
}

struct Exchange {
    const char* name;
    std::string request;
    std::string answer;
    // Whether its failures start with the TLS handshake; the handshake's are the same for every
    // exchange, so the others start theirs once the client has ended it.
    bool withHandshake = false;
    // Whether its connection comes to a kit whose one place an idle connection holds, which it
    // displaces.
    bool displacing = false;
};

// The kit's exchanges, the first request of each to `path`.
std::vector<Exchange> exchanges(const std::string& path) {
    const auto closing = [](std::string answer) {
        return answer.insert(answer.find("\r\n") + 2, "Connection: close\r\n");
    };
    return {
        {"GET", "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
         closing(echoed(path)), true},
        {"pipelined pair",
         "GET " + path +
             " HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
         echoed(path) + closing(echoed("/b"))},
        {"chunked POST",
         "POST " + path +
             " HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
         closing(echoed(path + "abcde"))},
        {"refused body", "POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n",
         closing(kUnauthorized)},
        {"GET displacing an idle connection",
         "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", closing(echoed(path)),
         true, true},
    };
}

// Whether a reply is what the exchange answers, or a whole part of it followed by the kit's 503
// and its close, or nothing (the connection closed).
bool answeredOrClosed(const std::string& reply, const std::string& answer) {
    const std::size_t refused = reply.find("HTTP/1.1 503 ");
    if (!answer.starts_with(reply.substr(0, refused))) {
        return false;
    }
    return refused == std::string::npos ||
           reply.find("\r\nConnection: close\r\n", refused) != std::string::npos;
}

// A kit on a free loopback port that echoes requests and refuses bodies on their head.
class Kit {
public:
    Kit(const TestCertificate& certificate, std::size_t maxConnections) {
        Limits limits;
        limits.keepAliveTimeout = std::chrono::seconds(5);
        // Short, so that a run whose failure leaves a connection waiting ends soon.
        limits.headTimeout = std::chrono::milliseconds(500);
        limits.bodyIdleTimeout = std::chrono::milliseconds(300);
        limits.sendIdleTimeout = std::chrono::milliseconds(300);
        limits.linger = std::chrono::milliseconds(50);
        // The certificate watcher's reads stay out of the runs (their own test fails them).
        limits.certificateCheck = std::chrono::hours(1);
        // Few, so that the strands made up front for them cost each run little.
        limits.maxConnections = maxConnections;
        korvane::libhttp::Options options;
        options.address = "127.0.0.1";
        options.port = static_cast<std::uint16_t>(port_);
        options.certificateFile = certificate.path().string();
        options.limits = limits;
        kit_ = std::make_unique<httplib_context>(echo_, options);
        if (!kit_->start()) {
            throw std::runtime_error("the kit did not start");
        }
    }

    // The reply to one exchange on a connection of its own; empty when the connection was
    // closed before the handshake ended. `arm` is called before the handshake, or once the client
    // has ended it.
    std::string exchange(
        const std::string& request, bool withHandshake = true,
        const std::function<void()>& arm = [] {}) const {
        if (withHandshake) {
            arm();
        }
        std::unique_ptr<TlsClient> client;
        try {
            client = std::make_unique<TlsClient>(port_);
        } catch (const std::runtime_error&) {
            return {};
        }
        if (!withHandshake) {
            arm();
        }
        client->send(request);
        return client->readAll();
    }

    int port() const { return port_; }

    // Whether the kit counts no connection any more once their clients have gone, within a time
    // far beyond its own deadlines.
    bool letsGoOfEveryConnection() const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (kit_->connections() != 0) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }

private:
    int port_ = freeLoopbackPort();
    Echo echo_;
    std::unique_ptr<httplib_context> kit_;
};

// Runs each exchange on a fresh kit with the n-th of the `countdown` events failing, for
// n = 0, 1, ... until one completes without reaching the failure; every run must end answered or
// closed, and the kit must then answer the same exchange in full.
void failInTurn(Countdown& countdown, const std::string& path) {
    setExempt(true);
    const TestCertificate certificate;
    for (const Exchange& e : exchanges(path)) {
        const FaultRun run =
            failEachInTurn(countdown, [&](long n, const std::function<void()>& arm) {
                SCOPED_TRACE(std::string(e.name) + ", failure " + std::to_string(n));
                Kit kit(certificate, e.displacing ? 1 : 16);
                std::optional<TlsClient> idle =
                    e.displacing ? std::make_optional<TlsClient>(kit.port()) : std::nullopt;
                const std::string reply = kit.exchange(e.request, e.withHandshake, arm);
                countdown = -1;
                EXPECT_TRUE(answeredOrClosed(reply, e.answer)) << reply;
                idle.reset();
                EXPECT_TRUE(kit.letsGoOfEveryConnection()) << "a connection stays counted";
                EXPECT_EQ(kit.exchange(e.request), e.answer) << "the kit serves on";
            });
        EXPECT_GT(run.points, 0) << e.name << ": no failure was reached";
        std::cout << e.name << ": " << run.points << " points failed in turn";
        if (&countdown == &allocationFaults()) {
            std::cout << ", " << run.openSsl << " of them OpenSSL's";
            EXPECT_GT(run.openSsl, 0) << "OpenSSL's allocations are among those";
        }
        std::cout << "\n";
    }
    setExempt(false);
}

TEST(Faults, EveryExchangeEndsCleanlyWhateverAllocationFails) {
    failInTurn(allocationFaults(), "/a");
}

TEST(Faults, EveryExchangeEndsCleanlyWhateverThreadCannotBeStarted) {
    // Callbacks that hold their thread a while, so that the loops start threads for the others.
    failInTurn(threadFaults(), "/slow");
}

} // namespace
} // namespace korvane::test
