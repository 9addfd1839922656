// Heap memory a live value stream holds, in this process alone (scripts/bench runs each case in
// a process of its own): 1,000 streams of a batch of 100 endpoints, 20 changing, with and
// without a client that keeps up. A client that takes nothing holds the latest object of each
// changed entry, not a queue, so the two stay near each other however long it lasts. The kit's
// connection is not part of it.
#include "LiveBenchFixture.hpp"
#include "common/CountingHeap.hpp"

#include "live/Sampler.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace korvane::bench;

constexpr std::size_t kStreams = 1000;
constexpr std::size_t kEndpoints = 100;
constexpr std::size_t kChanging = 20;

// A client that takes nothing after its first event.
class StalledSink : public CountingSink {
public:
    bool canTake() const override { return sent == 0; }
};

std::map<std::string, double> perStream;

template <class Sink> void StreamMemory(benchmark::State& state, const char* name) {
    for (auto _ : state) {
        BenchEndpoints fixture(kEndpoints);
        LiveSettings settings;
        settings.maxStreams = kStreams;
        LiveMetrics metrics;
        std::deque<Sink> sinks(kStreams);
        Sampler sampler(settings, fixture.readAttributes, metrics);
        const std::size_t before = korvane::bench::heapInUse();
        LiveClock::time_point now{};
        std::vector<std::shared_ptr<LiveStream>> streams;
        for (Sink& sink : sinks)
            streams.push_back(sampler.open(fixture.batch(), true, sink, std::nullopt, now));
        double value = 0;
        // Fifty intervals of changes (25 s), so that what a stalled client holds shows, short of
        // the 30 s after which it is closed.
        for (int pass = 0; pass < 50; ++pass) {
            for (std::size_t i = 0; i < kChanging; ++i)
                fixture.writes[i].write(value += 0.5);
            sampler.step(now);
            now += settings.samplingInterval;
        }
        perStream[name] = static_cast<double>(korvane::bench::heapInUse() - before) / kStreams;
        if (metrics.streamsOpen() != kStreams)
            state.SkipWithError("streams ended before they were measured");
        state.counters["bytes_per_stream"] = perStream[name];
        sampler.stop();
    }
}

void StreamMemoryKeepingUp(benchmark::State& state) {
    StreamMemory<CountingSink>(state, "StreamMemoryKeepingUp");
}
BENCHMARK(StreamMemoryKeepingUp)->Iterations(1);

void StreamMemoryStalled(benchmark::State& state) {
    StreamMemory<StalledSink>(state, "StreamMemoryStalled");
}
BENCHMARK(StreamMemoryStalled)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (const auto& [name, bytes] : perStream)
        std::printf("%s: heap / stream of %zu entries = %.0f bytes (goal: at most 32768)\n",
                    name.c_str(), kEndpoints, bytes);
    benchmark::Shutdown();
    return 0;
}
