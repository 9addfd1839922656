// What live values cost the Server against polling: 1,000 streams watching the same 100
// endpoints, 20 of them changing every interval, as one sampler pass (its reads, the changes
// handed to every stream and the events made), beside what 1,000 clients polling the same batch
// once per interval make the Server read and encode in that time. The HTTPS kit's share (TLS,
// framing, the pollers' requests) is left out of both.
#include "LiveBenchFixture.hpp"

#include "common/RatioReporter.hpp"
#include "http/Read.hpp"
#include "live/Sampler.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <deque>

namespace {

using namespace korvane::bench;

constexpr std::size_t kClients = 1000;
constexpr std::size_t kEndpoints = 100;
constexpr std::size_t kChanging = 20;

void LiveSamplerPass(benchmark::State& state) {
    BenchEndpoints fixture(kEndpoints);
    LiveSettings settings;
    settings.maxStreams = kClients;
    LiveMetrics metrics;
    std::deque<CountingSink> sinks(kClients);
    Sampler sampler(settings, fixture.readAttributes, metrics);
    LiveClock::time_point now{};
    for (CountingSink& sink : sinks)
        sampler.open(fixture.batch(), true, sink, std::nullopt, now);
    sampler.step(now);
    double value = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kChanging; ++i)
            fixture.writes[i].write(value += 0.5);
        now += settings.samplingInterval;
        sampler.step(now);
    }
    state.counters["host_reads_per_pass"] =
        static_cast<double>(metrics.reads()) / static_cast<double>(metrics.samples());
    state.counters["events"] = static_cast<double>(metrics.events());
    sampler.stop();
}
BENCHMARK(LiveSamplerPass)->Unit(benchmark::kMillisecond)->Repetitions(3);

void PollersPass(benchmark::State& state) {
    BenchEndpoints fixture(kEndpoints);
    double value = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kChanging; ++i)
            fixture.writes[i].write(value += 0.5);
        // Each client's batch answer, read and encoded as a batch GET makes it.
        for (std::size_t client = 0; client < kClients; ++client) {
            std::string answer = "[";
            for (const Endpoint& endpoint : fixture.endpoints) {
                answer.append(answer.size() > 1 ? "," : "")
                    .append(endpointJson(fixture.readAttributes, endpoint));
            }
            answer.append("]");
            bytes += answer.size();
        }
    }
    benchmark::DoNotOptimize(bytes);
    state.counters["host_reads_per_pass"] = static_cast<double>(kClients * kEndpoints);
}
BENCHMARK(PollersPass)->Unit(benchmark::kMillisecond)->Repetitions(3);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    korvane::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (const auto f = reporter.figures("LiveSamplerPass", "PollersPass"))
        std::printf("LiveSamplerPass / PollersPass: %.4f (reads and JSON only; the goal of at most "
                    "0.1 is the Server's CPU over TLS, the kit's share included)\n",
                    f->numerator / f->denominator);
    if (const auto f = reporter.figures("LiveSamplerPass", "PollersPass", "host_reads_per_pass"))
        std::printf("host reads of 1000 streams / 1000 pollers: %.0f / %.0f (goal: %zu / %zu)\n",
                    f->numerator, f->denominator, kEndpoints, kClients * kEndpoints);
    benchmark::Shutdown();
    return reporter.failed() ? 1 : 0;
}
