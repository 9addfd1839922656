#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::bench {

// The console reporter of the in-process benchmarks: prints the usual table and keeps each run's
// CPU time per iteration and its counters, so that a benchmark can print its ratios afterwards,
// and whether any run failed, so that the program can say so by its exit status.
//
//     korvane::bench::RatioReporter reporter;
//     benchmark::RunSpecifiedBenchmarks(&reporter);
//     if (const auto f = reporter.figures("Get", "BareRs256Check")) {
//         std::printf("Get / BareRs256Check: %.3f\n", f->numerator / f->denominator);
//     }
//     return reporter.failed() ? 1 : 0;
class RatioReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) {
                failed_ = true;
                continue;
            }
            // The name as registered with its arguments, without the run settings that
            // Repetitions() and the like append, and with the aggregate ("_mean", "_min").
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) {
                name += "/" + run.run_name.args;
            }
            if (!run.aggregate_name.empty()) {
                name += "_" + run.aggregate_name;
            }
            recorded[{name, ""}] = run.GetAdjustedCPUTime();
            for (const auto& [counterName, counter] : run.counters) {
                recorded[{name, counterName}] = counter.value;
            }
        }
    }

    // Whether a benchmark stopped with an error (its figures are missing).
    bool failed() const { return failed_; }

    struct Figures {
        double numerator;
        double denominator;
    };

    // The CPU times of two benchmarks (or the values of one of their counters), both of the
    // fastest repetition ("min", where a benchmark computes it), else of the mean, else of the
    // single run; nothing when either was not run or failed.
    std::optional<Figures> figures(const std::string& numerator, const std::string& denominator,
                                   const std::string& counter = "") const {
        for (const char* suffix : {"_min", "_mean", ""}) {
            const auto top = recorded.find({numerator + suffix, counter});
            const auto bottom = recorded.find({denominator + suffix, counter});
            if (top != recorded.end() && bottom != recorded.end()) {
                return Figures{top->second, bottom->second};
            }
        }
        return std::nullopt;
    }

private:
    // By benchmark name with its aggregate, and counter name (empty for the CPU time).
    std::map<std::pair<std::string, std::string>, double> recorded;
    bool failed_ = false;
};

} // namespace korvane::bench
