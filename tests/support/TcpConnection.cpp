#include "support/TcpConnection.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

namespace korvane::test {
namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void setTimeout(int fd, int option, std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

} // namespace

int freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        close(fd);
        throw std::system_error(error, std::generic_category(), "binding a free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

TcpConnection::TcpConnection(int port, std::chrono::milliseconds timeout)
    : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), timeout_(timeout) {
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    setTimeout(fd_, SO_RCVTIMEO, timeout);
    setTimeout(fd_, SO_SNDTIMEO, timeout);
    const sockaddr_in address = loopback(port);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        close(fd_);
        throw std::system_error(error, std::generic_category(),
                                "connecting to port " + std::to_string(port));
    }
}

TcpConnection::~TcpConnection() {
    close(fd_);
}

bool TcpConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

std::string TcpConnection::readAll() {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    std::string received;
    char buffer[16384];
    for (;;) {
        const ssize_t count = recv(fd_, buffer, sizeof buffer, 0);
        if (count > 0) {
            received.append(buffer, static_cast<size_t>(count));
        } else if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return received;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("server did not close the connection in time");
        }
    }
}

void TcpConnection::shutdownWrite() {
    shutdown(fd_, SHUT_WR);
}

} // namespace korvane::test
