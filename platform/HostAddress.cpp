#include "platform/HostAddress.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <cerrno>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace korvane::plugins::webService {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void closeSocket(Socket socket) {
    closesocket(socket);
}
bool addressNotAvailable() {
    return WSAGetLastError() == WSAEADDRNOTAVAIL;
}
// Windows sockets are started for the check and ended after it; WSAStartup counts its calls, so
// the host's own start-up of them is not undone.
struct SocketsStarted {
    SocketsStarted() {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~SocketsStarted() {
        if (started)
            WSACleanup();
    }
    bool started = false;
};
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void closeSocket(Socket socket) {
    close(socket);
}
bool addressNotAvailable() {
    return errno == EADDRNOTAVAIL;
}
// Nothing to start on POSIX systems.
struct SocketsStarted {
    SocketsStarted() {}
};
#endif

} // namespace

std::optional<std::string> hostAddressProblem(const std::string& address) {
    const SocketsStarted sockets;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), "0", &hints, &found) != 0 || found == nullptr)
        return "is not an IPv4 or IPv6 address";
    // Binding to the address with any free port tells whether it is the host's.
    std::optional<std::string> problem;
    const Socket probe = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (probe != kNoSocket) {
        if (bind(probe, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0 &&
            addressNotAvailable())
            problem = "is not an address of this host";
        closeSocket(probe);
    }
    freeaddrinfo(found);
    return problem;
}

} // namespace korvane::plugins::webService
