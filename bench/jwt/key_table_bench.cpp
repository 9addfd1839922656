// The key table cell's lock (verification/KeyTable.hpp) against a std::mutex: every request
// takes the current key table from the cell, so this is what the lock costs a request.
//
// Take: threads that only take the table, as requests do between two reloads.
// TakeWhileSwapped: the same while another thread puts a new table in every millisecond, far
// more often than a key file or key set ever changes.
// Both in wall-clock time per take (UseRealTime), so that a lock whose waiters sleep is not
// flattered by the CPU time it does not use. On a machine with fewer cores than threads the
// waiters also wait for a holder that was preempted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "verification/KeyTable.hpp"

namespace {

using korvane::plugins::webService::BasicKeyTableCell;
using korvane::plugins::webService::KeyTable;
using korvane::plugins::webService::SpinBit;

// One cell per lock, holding a table from the start.
template <typename Lock> BasicKeyTableCell<Lock>& cell() {
    static BasicKeyTableCell<Lock> shared;
    static const bool filled = (shared.store(std::make_shared<const KeyTable>()), true);
    static_cast<void>(filled);
    return shared;
}

template <typename Lock> void Take(benchmark::State& state) {
    BasicKeyTableCell<Lock>& c = cell<Lock>();
    for (auto _ : state) {
        std::shared_ptr<const KeyTable> table = c.load();
        benchmark::DoNotOptimize(table.get());
    }
    state.SetItemsProcessed(state.iterations());
}

template <typename Lock> void TakeWhileSwapped(benchmark::State& state) {
    BasicKeyTableCell<Lock>& c = cell<Lock>();
    static std::atomic<bool> swapping{false};
    static std::thread swapper;
    if (state.thread_index() == 0) {
        swapping = true;
        swapper = std::thread([&c] {
            while (swapping.load()) {
                c.store(std::make_shared<const KeyTable>());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (auto _ : state) {
        std::shared_ptr<const KeyTable> table = c.load();
        benchmark::DoNotOptimize(table.get());
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        swapping = false;
        swapper.join();
    }
}

} // namespace

int main(int argc, char** argv) {
    // The machine is shared: the fastest of several repetitions is the least disturbed one.
    const auto fastest = [](const std::vector<double>& v) {
        return *std::min_element(v.begin(), v.end());
    };
    const auto add = [&](const char* name, void (*f)(benchmark::State&)) {
        benchmark::RegisterBenchmark(name, f)
            ->ThreadRange(1, 8)
            ->UseRealTime()
            ->Repetitions(5)
            ->ComputeStatistics("min", fastest);
    };
    add("Take/SpinBit", Take<SpinBit>);
    add("Take/mutex", Take<std::mutex>);
    add("TakeWhileSwapped/SpinBit", TakeWhileSwapped<SpinBit>);
    add("TakeWhileSwapped/mutex", TakeWhileSwapped<std::mutex>);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
