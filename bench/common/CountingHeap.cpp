/*
 * Routes operator new and delete through one pair of functions that keep a shared atomic total of
 * live bytes and raise a second atomic, the peak, whenever an allocation takes the total above it.
 */
#include "common/CountingHeap.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> allocated{0};
std::atomic<std::size_t> peak{0};

void* allocate(std::size_t size) {
    // malloc(0) may return null, which the check below would take for exhausted memory.
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    const std::size_t now = allocated += malloc_usable_size(memory);
    std::size_t seen = peak.load();
    // A failed exchange reloads seen, so the loop ends once another thread has stored a peak at
    // least as high.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return memory;
}

void release(void* memory) noexcept {
    if (memory != nullptr) {
        // The usable size can only be asked while the block is still allocated, so this comes
        // before free.
        allocated -= malloc_usable_size(memory);
        std::free(memory);
    }
}

} // namespace

namespace korvane::bench {

std::size_t heapInUse() {
    return allocated.load();
}

std::size_t heapPeak() {
    return peak.load();
}

void resetHeapPeak() {
    peak = allocated.load();
}

} // namespace korvane::bench

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* memory) noexcept {
    release(memory);
}
void operator delete[](void* memory) noexcept {
    release(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    release(memory);
}
