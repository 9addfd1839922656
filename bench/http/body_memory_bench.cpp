// Peak heap memory while a 50 MB request body is read, as a multiple of the body's size, with
// and without an announced length. Every allocation of the process is counted, so this runs as
// its own program.
#include "FakeHttp.hpp"

#include "server/Server.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

namespace {

std::atomic<std::size_t> allocated{0};
std::atomic<std::size_t> peak{0};

void* allocate(std::size_t size) {
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    const std::size_t now = allocated += malloc_usable_size(memory);
    std::size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return memory;
}

void release(void* memory) noexcept {
    if (memory != nullptr) {
        allocated -= malloc_usable_size(memory);
        std::free(memory);
    }
}

} // namespace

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

namespace {

using korvane::plugins::webService::Server;

constexpr std::size_t kBodySize = 50'000'000;

// The last ratio of each run, printed after the table.
std::map<std::string, double> peakRatios;

// Arg 1: the body's length is announced; 0: it is not (chunked transfer coding).
void ReadPayload50MB(benchmark::State& state) {
    const bool announced = state.range(0) != 0;
    httplib_connection request("POST", "/plant/t", std::nullopt, std::string(kBodySize, 'x'),
                               announced ? std::optional<long long>() : -1);
    request.readChunk = 16384;
    double ratio = 0;
    for (auto _ : state) {
        request.readPosition = 0;
        request.readRequests.clear();
        request.readRequests.reserve(kBodySize / request.readChunk + 16);
        const std::size_t before = allocated.load();
        peak = before;
        const std::string payload = Server::readPayload(request.context(), &request, request.info);
        ratio = static_cast<double>(peak.load() - before) / kBodySize;
        if (payload.size() != kBodySize) {
            state.SkipWithError("body not read whole");
            break;
        }
    }
    state.counters["peak_per_body_size"] = ratio;
    peakRatios[announced ? "ReadPayload50MB, announced length" : "ReadPayload50MB, chunked"] =
        ratio;
}
BENCHMARK(ReadPayload50MB)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (const auto& [name, ratio] : peakRatios) {
        std::printf("%s: peak heap / body size = %.3f (goal: under 3)\n", name.c_str(), ratio);
    }
    benchmark::Shutdown();
}
