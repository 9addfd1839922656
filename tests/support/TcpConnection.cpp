#include "support/TcpConnection.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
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

// The ports this process has handed out. Each is also claimed for other test processes: a
// write lock on the byte at offset `port` of one lock file shared by every test process of the
// machine, held until the process ends, however it ends.
class PortClaims {
public:
    PortClaims() {
        const char* temporary = std::getenv("TMPDIR");
        path_ = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
                "/korvane-test-ports.lock";
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        openError_ = fd_ < 0 ? errno : 0;
    }

    // False when this process or another one has claimed the port already.
    bool claim(int port) {
        if (fd_ < 0) {
            throw std::system_error(openError_, std::generic_category(), "opening " + path_);
        }
        const std::lock_guard lock(mutex_);
        if (ports_.contains(port)) {
            return false;
        }
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = port;
        range.l_len = 1;
        if (fcntl(fd_, F_SETLK, &range) != 0) {
            return false;
        }
        ports_.insert(port);
        return true;
    }

private:
    std::string path_;
    int fd_;
    int openError_;
    std::mutex mutex_;
    std::set<int> ports_;
};

PortClaims& portClaims() {
    static PortClaims claims;
    return claims;
}

// Opened before main, so the lock file's descriptor is there before any test counts its open
// descriptors, and after it.
[[maybe_unused]] const bool kPortClaimsOpened = (portClaims(), true);

} // namespace

int freeLoopbackPort() {
    // The kernel can hand the same free port to two processes that ask at nearly the same time
    // (ctest -j), or to this process again once a server has let it go; the claim makes sure
    // that a port is used by one test only.
    for (;;) {
        const int port = unboundLoopbackPort();
        if (portClaims().claim(port)) {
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
