#include "support/TcpConnection.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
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

// A port that the kernel has just found free on 127.0.0.1.
int unboundLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// Claims a port for this process until it ends: an exclusive lock on a file named after the
// port, shared by every test process of the machine. False when another process (or an earlier
// call in this one) holds it. The lock goes with the process, however it ends.
bool claimPort(int port) {
    const char* temporary = std::getenv("TMPDIR");
    const std::string folder =
        std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
        "/korvane-test-ports";
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), "creating " + folder);
    }
    const std::string path = folder + "/" + std::to_string(port);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "opening " + path);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    // Kept open on purpose: closing it would release the claim.
    return true;
}

} // namespace

int freeLoopbackPort() {
    // The kernel can hand the same free port to two processes that ask at nearly the same time
    // (ctest -j); the claim makes sure that only one of them uses it.
    for (;;) {
        const int port = unboundLoopbackPort();
        if (claimPort(port)) {
            return port;
        }
    }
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
