/*
 * Replaces the global allocation operators and pthread_create, and supplies allocator functions
 * for OpenSSL, so that one chosen event can be made to fail. Allocations from C++ and OpenSSL draw
 * on one countdown, thread starts on another, and injectFailure decides for both. failEachInTurn
 * arms a countdown with 0, 1, 2 and so on, and learns from failureReached whether the attempt got
 * as far as its failure. OpenSSL's part works only after routeOpenSslAllocations().
 */
#include "support/AllocationFaults.hpp"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>

// This file's operator new takes its memory from malloc, so its operator delete gives it back with
// free; the compiler, seeing both inlined, would take that for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Shared by all threads, so the event that fails may come from whichever thread gets there. They
// are constant-initialised, so they already read -1 when a static constructor calls operator new.
korvane::test::Countdown allocationsBeforeFailure{-1};
korvane::test::Countdown threadsBeforeFailure{-1};
std::atomic<bool> failureReached{false};
// Allocations while armed, and of them OpenSSL's.
std::atomic<long> countedOpenSsl{0};
std::atomic<int> threadsStarted{0};
thread_local bool exempt = false;
thread_local bool exemptStarts = false;

// Where the last failure was injected, for a test that finds its outcome wrong.
void* failureSite[32];
int failureSiteDepth = 0;

// Counts one event and tells whether it must fail. Armed with 2, fetch_sub returns 2, 1 and then
// 0, so the third event fails and the countdown rests at -1, disarmed. If two threads pass the
// first check together at 0, only one of them gets 0 back; the other gets -1 and succeeds.
bool injectFailure(korvane::test::Countdown& countdown) {
    if (exempt || countdown.load(std::memory_order_relaxed) < 0) {
        return false;
    }
    if (countdown.fetch_sub(1) != 0) {
        return false;
    }
    // The countdown is already negative here, so an allocation made by backtrace cannot fail in
    // its turn.
    failureSiteDepth = backtrace(failureSite, 32);
    failureReached = true;
    return true;
}

void* allocate(std::size_t size, std::size_t alignment = 0) {
    if (injectFailure(allocationsBeforeFailure)) {
        return nullptr;
    }
    // malloc(0) may return null, which the callers would take for a failure.
    if (size == 0) {
        size = 1;
    }
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 20 bytes at
    // alignment 16 become 35 / 16 * 16 = 32.
    return alignment == 0
               ? std::malloc(size)
               : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void countOpenSsl() {
    if (!exempt && allocationsBeforeFailure.load(std::memory_order_relaxed) >= 0) {
        countedOpenSsl.fetch_add(1, std::memory_order_relaxed);
    }
}

void* openSslAllocate(std::size_t size, const char*, int) {
    countOpenSsl();
    return allocate(size);
}

void* openSslReallocate(void* p, std::size_t size, const char* file, int line) {
    // A null block makes this a plain allocation; returning at once keeps it from being counted
    // twice.
    if (p == nullptr) {
        return openSslAllocate(size, file, line);
    }
    countOpenSsl();
    if (injectFailure(allocationsBeforeFailure)) {
        // As with a failed realloc, the old block stays valid and still belongs to the caller.
        return nullptr;
    }
    return std::realloc(p, size);
}

void openSslFree(void* p, const char*, int) {
    std::free(p);
}

// A thread started under exemptThreadsStarted(true).
struct ExemptStart {
    void* (*start)(void*);
    void* argument;
};

// Runs first in the new thread, because the exempt flag is thread-local and can only be set from
// there. The block is copied and freed before the real start function, which may leave through
// pthread_exit and never return.
void* startExempt(void* argument) {
    const ExemptStart start = *static_cast<ExemptStart*>(argument);
    std::free(argument);
    exempt = true;
    return start.start(start.argument);
}

} // namespace

// Turns a null from allocate into the exception this form must throw; the array form forwards
// here, so a request is counted once.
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
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}
// Every form of delete can use free, because it releases memory from both malloc and
// aligned_alloc.
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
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
    // Looked up once. RTLD_NEXT finds the definition after this one; an ordinary lookup could
    // return this very function and recurse.
    static const CreateThread create =
        __interceptor_pthread_create != nullptr
            ? &__interceptor_pthread_create
            : reinterpret_cast<CreateThread>(dlsym(RTLD_NEXT, "pthread_create"));
    ++threadsStarted;
    if (injectFailure(threadsBeforeFailure)) {
        return EAGAIN;
    }
    if (!exemptStarts) {
        return create(thread, attributes, start, argument);
    }
    // Taken with malloc, not new, so that it uses up no step of the allocation countdown.
    auto* exemptStart = static_cast<ExemptStart*>(std::malloc(sizeof(ExemptStart)));
    if (exemptStart == nullptr) {
        return EAGAIN;
    }
    *exemptStart = {start, argument};
    const int result = create(thread, attributes, startExempt, exemptStart);
    // No thread was started to free the block, so it is freed here.
    if (result != 0) {
        std::free(exemptStart);
    }
    return result;
}

namespace korvane::test {

Countdown& allocationFaults() {
    return allocationsBeforeFailure;
}

Countdown& threadFaults() {
    return threadsBeforeFailure;
}

int threadsTried() {
    return threadsStarted;
}

void printFailureSite() {
    // Writes straight to the descriptor without calling malloc, unlike backtrace_symbols.
    backtrace_symbols_fd(failureSite, failureSiteDepth, 2);
}

bool routeOpenSslAllocations() {
    // The first backtrace loads what unwinding needs; later ones, where memory fails, need nothing.
    void* frame[1];
    backtrace(frame, 1);
    return CRYPTO_set_mem_functions(openSslAllocate, openSslReallocate, openSslFree) == 1;
}

void setExempt(bool value) {
    exempt = value;
}

void exemptThreadsStarted(bool value) {
    exemptStarts = value;
}

FaultRun
failEachInTurn(Countdown& countdown,
               const std::function<void(long n, const std::function<void()>& arm)>& attempt) {
    const bool wasExempt = exempt;
    exempt = true;
    FaultRun run;
    // With three events in the attempt, n = 0, 1 and 2 each fail one, n = 3 reaches no failure,
    // and points becomes 3.
    for (long n = 0;; ++n) {
        failureReached = false;
        countedOpenSsl = 0;
        attempt(n, [&countdown, n] { countdown = n; });
        // Disarmed after each attempt: three events under n = 3 leave the countdown at 0, and the
        // next allocation elsewhere would fail.
        countdown = -1;
        if (!failureReached) {
            run.points = n;
            run.openSsl = countedOpenSsl;
            break;
        }
    }
    exempt = wasExempt;
    return run;
}

} // namespace korvane::test
