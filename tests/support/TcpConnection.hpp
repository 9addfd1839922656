#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace korvane::test {

// How long a test client waits for the server before it gives up, so a test never hangs.
inline constexpr std::chrono::milliseconds kClientTimeout{10000};

// A port on 127.0.0.1 that nothing listens on at the moment of the call, and that no other
// call, in this test process or in another one running at the same time, has handed out.
int freeLoopbackPort();

// True when a listening socket can take the port on every IPv4 address right now.
bool portIsFree(int port);

// A listening socket that holds the port on every IPv4 address while it lives; throws
// std::runtime_error when the port is taken.
class PortHolder {
public:
    explicit PortHolder(int port);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

private:
    int fd_;
};

// A plain TCP connection to 127.0.0.1, for clients that speak no TLS (or garbage) to a server.
//
//   TcpConnection connection(port);
//   connection.send("not a TLS record");
//   std::string reply = connection.readAll();
class TcpConnection {
public:
    // Connects; throws std::runtime_error when the connection is refused.
    explicit TcpConnection(int port, std::chrono::milliseconds timeout = kClientTimeout);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // False when the peer stopped accepting bytes before all were sent.
    bool send(std::string_view bytes);
    // Everything until the peer closes (or resets) the connection; throws std::runtime_error
    // when nothing ends the stream within the timeout.
    std::string readAll();
    // Ends our sending direction, as a client does after its last request byte.
    void shutdownWrite();

    int descriptor() const { return fd_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    int fd_;
    std::chrono::milliseconds timeout_;
};

} // namespace korvane::test
