// The Server keeps serving when clients misbehave, and gives back every thread and file
// descriptor they took.

#include "Harness.hpp"

#include "support/ProcessResources.hpp"
#include "support/TcpConnection.hpp"
#include "support/TlsClient.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {
namespace {

struct Resources {
    std::size_t threads;
    std::size_t descriptors;
};

Resources resourcesOf(long pid) {
    return {threadCount(pid), openDescriptorCount(pid)};
}

// What the process holds once it is idle: the least seen over a second, since a connection that
// was just answered may still be closing.
Resources idleResources(long pid) {
    Resources least = resourcesOf(pid);
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Resources now = resourcesOf(pid);
        least = {std::min(least.threads, now.threads),
                 std::min(least.descriptors, now.descriptors)};
    }
    return least;
}

// Waits until the process holds no more than `baseline`; the last count either way. The wait
// only gives the server time to notice closed connections; it bounds the test, not the server.
Resources settle(long pid, const Resources& baseline) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Resources now = resourcesOf(pid);
    while ((now.threads > baseline.threads || now.descriptors > baseline.descriptors) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = resourcesOf(pid);
    }
    return now;
}

TEST(ReliabilityTest, MisbehavingClientsDoNotStopTheServerNorLeak) {
    Harness server({.elements = R"("t": {"type": "double"})", .endpoints = R"("/t": "t")"});
    const std::string wellFormed = server.request("PUT", "/t");
    const std::string answer = server.exchange(wellFormed);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 501 Not implemented\r\n")) << answer;
    // The kit's loops, one per core, take connections in turn; on Windows each starts a timer
    // thread with its first one, kept for the process's life. One exchange per core lets every
    // loop start it before the counts are taken.
    for (unsigned i = 1; i < std::thread::hardware_concurrency(); ++i) {
        ASSERT_EQ(server.exchange(wellFormed), answer);
    }
    // Every misbehaviour once before the counts are taken, so that what the process makes once
    // for its life (on Windows, say, a resource of the first failed handshake) is in the
    // baseline, and what a misbehaving client leaves behind shows as growth after the second.
    const auto misbehave = [&] {
        // Connects and sends nothing, and stays while others are served.
        TcpConnection silent(server.port());
        // Completes the handshake, sends half a request and stays.
        TlsClient halfRequest(server.port());
        halfRequest.send("PUT /t HTTP/1.1\r\nHost: localhost\r\nAuthor");
        EXPECT_EQ(server.exchange(wellFormed), answer);

        // Speaks garbage instead of a TLS handshake: the connection is closed, with at most a
        // TLS alert record (7 bytes), never an HTTP answer.
        TcpConnection garbage(server.port());
        garbage.send(std::string(512, 'G') + "\r\n\r\n");
        garbage.shutdownWrite();
        const std::string refusal = garbage.readAll();
        EXPECT_TRUE(refusal.empty() || (refusal.size() == 7 && refusal.front() == '\x15'))
            << refusal;

        // A header block of several megabytes: refused once the head passes its limit, while it
        // is still being sent, and the connection closed; it is never taken in.
        TlsClient huge(server.port());
        huge.send("PUT /t HTTP/1.1\r\nHost: localhost\r\nX-Filler: " + std::string(8 << 20, 'x') +
                  "\r\n\r\n");
        EXPECT_EQ(huge.readAll(), "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                  "Content-Length: 22\r\n"
                                  "Content-Type: text/plain;charset=utf-8\r\n"
                                  "Connection: close\r\n\r\n"
                                  "request head too large");

        // Sends half a request and vanishes without a TLS close.
        TlsClient vanishing(server.port());
        vanishing.send("PUT /t HTTP/1.1\r\nHo");
        vanishing.breakOff();
        EXPECT_EQ(server.exchange(wellFormed), answer);
    };
    misbehave();
    // Once the first round's connections have closed: the least counts stop falling.
    Resources baseline = idleResources(server.process().pid());
    for (int round = 0; round < 10; ++round) {
        const Resources now = idleResources(server.process().pid());
        if (now.threads >= baseline.threads && now.descriptors >= baseline.descriptors)
            break;
        baseline = {std::min(baseline.threads, now.threads),
                    std::min(baseline.descriptors, now.descriptors)};
    }
    // Then several rounds: what a misbehaving client leaves behind grows with the rounds, while a
    // handle the platform itself keeps for a while (seen under Wine: one more, held for a minute,
    // now and then) does not; fewer more than rounds is no leak.
    constexpr std::size_t kRounds = 4;
    for (std::size_t round = 0; round < kRounds; ++round)
        misbehave();

    EXPECT_EQ(server.exchange(wellFormed), answer);
    const Resources allowed{baseline.threads + kRounds - 1, baseline.descriptors + kRounds - 1};
    const Resources after = settle(server.process().pid(), allowed);
    EXPECT_LE(after.threads, allowed.threads) << "baseline " << baseline.threads;
    EXPECT_LE(after.descriptors, allowed.descriptors) << "baseline " << baseline.descriptors;
    EXPECT_EQ(server.stop(), 0) << server.process().standardError()
                                << server.process().standardOutput();
}

} // namespace
} // namespace korvane::test
