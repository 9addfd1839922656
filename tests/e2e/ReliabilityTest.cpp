// The Server keeps serving when clients misbehave, and gives back every thread and file
// descriptor they took.

#include "Harness.hpp"

#include "support/TcpConnection.hpp"
#include "support/TlsClient.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {
namespace {

// The number of entries of a /proc folder. Without /proc (Windows) every count is 0, and only the
// server's answers are checked there.
std::size_t countEntries(const std::filesystem::path& folder) {
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error))
        ++count;
    return count;
}

struct Resources {
    std::size_t threads;
    std::size_t descriptors;
};

Resources resourcesOf(pid_t pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    return {countEntries(proc / "task"), countEntries(proc / "fd")};
}

// What the process holds once it is idle: the least seen over a second, since a connection that
// was just answered may still be closing.
Resources idleResources(pid_t pid) {
    Resources least = resourcesOf(pid);
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Resources now = resourcesOf(pid);
        least = {std::min(least.threads, now.threads),
                 std::min(least.descriptors, now.descriptors)};
    }
    return least;
}

// Waits until the process holds no more than the baseline; the last count either way. The wait
// only gives the server time to notice closed connections; it bounds the test, not the server.
Resources settle(pid_t pid, const Resources& baseline) {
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
    const Resources baseline = idleResources(server.process().pid());

    {
        // Connects and sends nothing, and stays while others are served.
        TcpConnection silent(server.port());
        // Completes the handshake, sends half a request and stays.
        TlsClient halfRequest(server.port());
        halfRequest.send("PUT /t HTTP/1.1\r\nHost: localhost\r\nAuthor");
        EXPECT_EQ(server.exchange(wellFormed), answer);

        // Speaks garbage instead of a TLS handshake.
        TcpConnection garbage(server.port());
        garbage.send(std::string(512, 'G') + "\r\n\r\n");
        garbage.shutdownWrite();
        EXPECT_NO_THROW(garbage.readAll());

        // A header block of several megabytes. The server may refuse it early or close the
        // connection while it is still being sent; it must not take it in.
        TlsClient huge(server.port());
        huge.send("PUT /t HTTP/1.1\r\nHost: localhost\r\nX-Filler: " + std::string(8 << 20, 'x') +
                  "\r\n\r\n");
        EXPECT_NO_THROW(huge.readAll());

        // Sends half a request and vanishes without a TLS close.
        TlsClient vanishing(server.port());
        vanishing.send("PUT /t HTTP/1.1\r\nHo");
        vanishing.breakOff();
        EXPECT_EQ(server.exchange(wellFormed), answer);
    }

    EXPECT_EQ(server.exchange(wellFormed), answer);
    const Resources after = settle(server.process().pid(), baseline);
    EXPECT_LE(after.threads, baseline.threads);
    EXPECT_LE(after.descriptors, baseline.descriptors);
    EXPECT_EQ(server.stop(), 0) << server.process().standardError()
                                << server.process().standardOutput();
}

} // namespace
} // namespace korvane::test
