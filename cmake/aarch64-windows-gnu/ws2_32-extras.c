/* Functions that mingw-w64's own ws2_32 library carries as code and that zig's import library for
 * ws2_32.dll lacks: OpenSSL's socket layer calls them. Windows 10 has getaddrinfo and friends, so
 * the Wspiapi fallbacks just forward to them. */
#include <winsock2.h>
#include <ws2tcpip.h>

int WINAPI WspiapiGetAddrInfo(const char* node, const char* service, const struct addrinfo* hints,
                              struct addrinfo** result) {
    return getaddrinfo(node, service, hints, result);
}

int WINAPI WspiapiGetNameInfo(const struct sockaddr* address, socklen_t length, char* host,
                              DWORD host_size, char* service, DWORD service_size, int flags) {
    return getnameinfo(address, length, host, host_size, service, service_size, flags);
}

void WINAPI WspiapiFreeAddrInfo(struct addrinfo* list) {
    freeaddrinfo(list);
}

/* The message texts of getaddrinfo's errors come from the system, as for any other socket error. */
char* gai_strerrorA(int error) {
    static _Thread_local char text[256];
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                           FORMAT_MESSAGE_MAX_WIDTH_MASK,
                       NULL, (DWORD)error, 0, text, sizeof text, NULL) == 0) {
        text[0] = '\0';
    }
    return text;
}
