// The kit's exchanges run again and again with one failure injected: the n-th allocation (or
// thread creation) on the kit's threads fails, for every n until the exchange completes without
// reaching it. Allocations are C++'s and OpenSSL's alike, wherever they are made. Each run must end
// with the client answered or its connection closed, and the kit must go on serving;
// AddressSanitizer reports anything leaked on the way.
#include "libhttp/Kit.hpp"
#include "libhttp/libhttp.h"
#include "support/TcpConnection.hpp"
#include "support/TestCertificate.hpp"
#include "support/TlsClient.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>

// This file's operator new takes its memory from malloc, so its operator delete gives it back with
// free; the compiler, seeing both inlined, would take that for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Failures left to count down on threads other than the test's own: -1 when disarmed, else the
// number of allocations (or thread creations) that succeed before one fails. Only one fails.
std::atomic<long> allocationsBeforeFailure{-1};
std::atomic<long> threadsBeforeFailure{-1};
std::atomic<bool> failureReached{false};
// Allocations made on the kit's threads while armed, C++'s and OpenSSL's, for the report.
std::atomic<long> countedAllocations{0};
std::atomic<long> countedOpenSslAllocations{0};
// Threads the process has tried to start.
std::atomic<int> threadsTried{0};
// The test's own thread (its client, gtest) never fails.
thread_local bool exempt = false;

bool injectFailure(std::atomic<long>& countdown) {
    if (exempt || countdown.load(std::memory_order_relaxed) < 0) {
        return false;
    }
    if (countdown.fetch_sub(1) != 0) {
        return false;
    }
    failureReached = true;
    return true;
}

void* allocate(std::size_t size, std::size_t alignment = 0) {
    if (!exempt && allocationsBeforeFailure.load(std::memory_order_relaxed) >= 0) {
        countedAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (injectFailure(allocationsBeforeFailure)) {
        return nullptr;
    }
    if (size == 0) {
        size = 1;
    }
    return alignment == 0
               ? std::malloc(size)
               : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

// OpenSSL's allocations, through the same countdown.
void* openSslAllocate(std::size_t size, const char*, int) {
    if (!exempt && allocationsBeforeFailure.load(std::memory_order_relaxed) >= 0) {
        countedOpenSslAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    return allocate(size);
}

void* openSslReallocate(void* p, std::size_t size, const char* file, int line) {
    if (p == nullptr) {
        return openSslAllocate(size, file, line);
    }
    if (!exempt && allocationsBeforeFailure.load(std::memory_order_relaxed) >= 0) {
        countedAllocations.fetch_add(1, std::memory_order_relaxed);
        countedOpenSslAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (injectFailure(allocationsBeforeFailure)) {
        return nullptr;
    }
    return std::realloc(p, size);
}

void openSslFree(void* p, const char*, int) {
    std::free(p);
}

} // namespace

void* operator new(std::size_t size) {
    if (void* p = allocate(size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* p = allocate(size, static_cast<std::size_t>(alignment))) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return operator new(size, alignment);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

// Thread creation fails as under a process or cgroup thread limit. A sanitizer's own wrapper is
// called when there is one, so that it still sees every thread.
using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                            void*) __attribute__((weak));

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
    static const CreateThread create =
        __interceptor_pthread_create != nullptr
            ? &__interceptor_pthread_create
            : reinterpret_cast<CreateThread>(dlsym(RTLD_NEXT, "pthread_create"));
    ++threadsTried;
    if (injectFailure(threadsBeforeFailure)) {
        return EAGAIN;
    }
    return create(thread, attributes, start, argument);
}

namespace korvane::test {
namespace {

using korvane::libhttp::Limits;

// A request for "/slow" is held until the loop has tried to let another thread in (a few
// milliseconds).
void holdIfSlow(const httplib_request_info& info) {
    if (std::string(info.local_uri) == "/slow") {
        const int before = threadsTried;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (threadsTried == before && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// Answers every request with its path and body; a request with a body beyond what is read
// before the callback is refused on its head.
int echo(const httplib_context* ctx, httplib_connection* conn) {
    const httplib_request_info* info = httplib_get_request_info(conn);
    std::string body = info->local_uri;
    char buffer[1024];
    int n;
    while ((n = httplib_read(ctx, conn, buffer, sizeof buffer)) > 0) {
        body.append(buffer, static_cast<std::size_t>(n));
    }
    holdIfSlow(*info);
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    httplib_write(ctx, conn, answer.data(), answer.size());
    return 1;
}

const std::string kUnauthorized = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";

// Refuses a body still on its way; marks the connection on any other request's head, which the
// kit then hands to the request callback.
int refuse(const httplib_context* ctx, httplib_connection* conn) {
    if (httplib_set_authorized(conn) == HTTPLIB_BODY_PENDING) {
        return 0;
    }
    holdIfSlow(*httplib_get_request_info(conn));
    httplib_write(ctx, conn, kUnauthorized.data(), kUnauthorized.size());
    return 1;
}

int ignoreLog(const httplib_context*, const httplib_connection*, const char*) {
    return 1;
}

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
    explicit Kit(const TestCertificate& certificate) {
        Limits limits;
        limits.keepAliveTimeout = std::chrono::seconds(5);
        // Short, so that a run whose failure leaves a connection waiting ends soon.
        limits.headTimeout = std::chrono::milliseconds(500);
        limits.bodyIdleTimeout = std::chrono::milliseconds(300);
        limits.sendIdleTimeout = std::chrono::milliseconds(300);
        limits.linger = std::chrono::milliseconds(50);
        // Few, so that the strands made up front for them cost each run little.
        limits.maxConnections = 16;
        const httplib_callbacks callbacks{echo, ignoreLog, refuse};
        kit_ = std::make_unique<httplib_context>(&callbacks, nullptr, limits);
        const std::string ports = "127.0.0.1:" + std::to_string(port_) + "s";
        const std::string file = certificate.path().string();
        const char* options[] = {"listening_ports", ports.c_str(), "ssl_certificate", file.c_str(),
                                 nullptr};
        if (!kit_->start(options)) {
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

private:
    int port_ = freeLoopbackPort();
    std::unique_ptr<httplib_context> kit_;
};

// Runs each exchange on a fresh kit with the n-th of the `countdown` events failing, for
// n = 0, 1, ... until one completes without reaching the failure; every run must end answered or
// closed, and the kit must then answer the same exchange in full.
void failInTurn(std::atomic<long>& countdown, const std::string& path) {
    exempt = true;
    const TestCertificate certificate;
    for (const Exchange& e : exchanges(path)) {
        long n = 0;
        for (;; ++n) {
            SCOPED_TRACE(std::string(e.name) + ", failure " + std::to_string(n));
            Kit kit(certificate);
            failureReached = false;
            countedAllocations = 0;
            countedOpenSslAllocations = 0;
            const std::string reply =
                kit.exchange(e.request, e.withHandshake, [&countdown, n] { countdown = n; });
            countdown = -1;
            EXPECT_TRUE(answeredOrClosed(reply, e.answer)) << reply;
            EXPECT_EQ(kit.exchange(e.request), e.answer) << "the kit serves on";
            if (!failureReached) {
                break;
            }
        }
        EXPECT_GT(n, 0) << "no failure was reached";
        std::cout << e.name << ": " << n << " points failed in turn";
        if (&countdown == &allocationsBeforeFailure) {
            std::cout << ", " << countedOpenSslAllocations << " of them OpenSSL's";
            EXPECT_GT(countedOpenSslAllocations, 0) << "OpenSSL's allocations are among those";
        }
        std::cout << "\n";
    }
    exempt = false;
}

TEST(Faults, EveryExchangeEndsCleanlyWhateverAllocationFails) {
    failInTurn(allocationsBeforeFailure, "/a");
}

TEST(Faults, EveryExchangeEndsCleanlyWhateverThreadCannotBeStarted) {
    // Callbacks that hold their thread a while, so that the loops start threads for the others.
    failInTurn(threadsBeforeFailure, "/slow");
}

} // namespace
} // namespace korvane::test

int main(int argc, char** argv) {
    // Before OpenSSL allocates anything, so that all it allocates goes through the countdown.
    if (CRYPTO_set_mem_functions(openSslAllocate, openSslReallocate, openSslFree) != 1) {
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
