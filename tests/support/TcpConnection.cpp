#include "support/TcpConnection.hpp"

#ifdef _WIN32
// Winsock's headers before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

namespace korvane::test {
namespace {

// The socket calls that differ between Winsock and POSIX systems.
#ifdef _WIN32
// Winsock is started once for the test process, before main.
[[maybe_unused]] const bool kWinsockStarted = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

constexpr int kNoSignal = 0;
constexpr int kShutdownWrite = SD_SEND;

int newSocket() {
    const SOCKET handle = ::socket(AF_INET, SOCK_STREAM, 0);
    return handle == INVALID_SOCKET ? -1 : static_cast<int>(handle);
}
void closeSocket(int fd) {
    closesocket(static_cast<SOCKET>(fd));
}
std::system_error socketError(const std::string& action) {
    return std::system_error(WSAGetLastError(), std::system_category(), action);
}
// True when the last call failed only because it timed out or was interrupted.
bool transient() {
    const int error = WSAGetLastError();
    return error == WSAETIMEDOUT || error == WSAEWOULDBLOCK || error == WSAEINTR;
}
void setTimeout(int fd, int option, std::chrono::milliseconds timeout) {
    const DWORD value = static_cast<DWORD>(timeout.count());
    setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, option, reinterpret_cast<const char*>(&value),
               sizeof value);
}
#else
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutdownWrite = SHUT_WR;

int newSocket() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
void closeSocket(int fd) {
    ::close(fd);
}
std::system_error socketError(const std::string& action) {
    return std::system_error(errno, std::generic_category(), action);
}
bool transient() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}
void setTimeout(int fd, int option, std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}
#endif

template <class Address> int bindTo(int fd, const Address& address) {
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

sockaddr_in ipv4(std::uint32_t host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(host);
    return address;
}

sockaddr_in loopback(int port) {
    return ipv4(INADDR_LOOPBACK, port);
}

// A socket listening on the port on every address, or -1 when the port is taken.
int listeningSocket(int port) {
    const int fd = newSocket();
    if (fd >= 0 && (bindTo(fd, ipv4(INADDR_ANY, port)) != 0 || listen(fd, 1) != 0)) {
        closeSocket(fd);
        return -1;
    }
    return fd;
}

// A port found free on 127.0.0.1, below the ranges from which Linux (32768 and up) and Windows
// (49152 and up) take the local ports of outgoing connections: a port the kernel handed out could
// meanwhile be the local end of any test's client connection, and then look taken although the
// server under test had given it back.
int unboundLoopbackPort() {
    constexpr int kFirst = 20000;
    constexpr int kLast = 32767;
    static std::mutex mutex;
    static std::minstd_rand next(std::random_device{}());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int port;
        {
            const std::lock_guard lock(mutex);
            port = std::uniform_int_distribution<int>(kFirst, kLast)(next);
        }
        const int fd = newSocket();
        if (fd < 0) {
            throw socketError("socket");
        }
        const bool bound = bindTo(fd, loopback(port)) == 0;
        closeSocket(fd);
        if (bound) {
            return port;
        }
    }
    throw std::runtime_error("no free port between 20000 and 32767");
}

// A lock on one byte of the file, held until it is unlocked or the process ends, however it
// ends; false when another process holds it.
#ifdef _WIN32
using LockFile = HANDLE;
LockFile openLockFile(const std::filesystem::path& path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "opening " + path.string());
    return file;
}
bool lockByte(LockFile file, int offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}
#else
using LockFile = int;
LockFile openLockFile(const std::filesystem::path& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "opening " + path.string());
    return fd;
}
bool lockByte(LockFile fd, int offset) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = offset;
    range.l_len = 1;
    return fcntl(fd, F_SETLK, &range) == 0;
}
#endif

// The ports this process has handed out. Each is also claimed for other test processes: a
// lock on the byte at offset `port` of one lock file shared by every test process of the
// machine, held until the process ends, however it ends.
class PortClaims {
public:
    // A failure to open the lock file is reported by the first claim, inside a test.
    PortClaims() {
        try {
            file_ =
                openLockFile(std::filesystem::temp_directory_path() / "korvane-test-ports.lock");
        } catch (const std::system_error& error) {
            openError_ = error;
        }
    }

    // False when this process or another one has claimed the port already.
    bool claim(int port) {
        if (openError_) {
            throw *openError_;
        }
        const std::lock_guard lock(mutex_);
        if (ports_.contains(port)) {
            return false;
        }
        if (!lockByte(file_, port)) {
            return false;
        }
        ports_.insert(port);
        return true;
    }

private:
    LockFile file_{};
    std::optional<std::system_error> openError_;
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

bool portIsFree(int port) {
    const int fd = listeningSocket(port);
    if (fd < 0) {
        return false;
    }
    closeSocket(fd);
    return true;
}

PortHolder::PortHolder(int port) : fd_(listeningSocket(port)) {
    if (fd_ < 0) {
        throw std::runtime_error("cannot hold port " + std::to_string(port));
    }
}

PortHolder::~PortHolder() {
    closeSocket(fd_);
}

TcpConnection::TcpConnection(int port, std::chrono::milliseconds timeout)
    : fd_(newSocket()), timeout_(timeout) {
    if (fd_ < 0) {
        throw socketError("socket");
    }
    setTimeout(fd_, SO_RCVTIMEO, timeout);
    setTimeout(fd_, SO_SNDTIMEO, timeout);
    const sockaddr_in address = loopback(port);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const std::system_error error = socketError("connecting to port " + std::to_string(port));
        closeSocket(fd_);
        throw error;
    }
}

TcpConnection::~TcpConnection() {
    closeSocket(fd_);
}

bool TcpConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto sent = ::send(fd_, bytes.data(), static_cast<int>(bytes.size()), kNoSignal);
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
        const auto count = recv(fd_, buffer, sizeof buffer, 0);
        if (count > 0) {
            received.append(buffer, static_cast<size_t>(count));
        } else if (count == 0 || !transient()) {
            return received;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("server did not close the connection in time");
        }
    }
}

void TcpConnection::shutdownWrite() {
    shutdown(fd_, kShutdownWrite);
}

} // namespace korvane::test
