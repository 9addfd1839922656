// The figures a process' own metrics report, from the platform: on Linux from /proc, on Windows
// from its process functions. A figure the platform does not give stays empty.
//
//     const ProcessFigures figures = processFigures();
//     if (figures.residentBytes) report(*figures.residentBytes);
#pragma once

#include <cstdint>
#include <optional>

namespace korvane::plugins::webService {

struct ProcessFigures {
    std::optional<double> cpuSeconds; // user and system time
    std::optional<double> startTime;  // seconds since the Unix epoch
    std::optional<std::uint64_t> residentBytes;
    std::optional<std::uint64_t> virtualBytes;
    std::optional<std::uint64_t> openDescriptors; // file descriptors, or handles on Windows
    std::optional<std::uint64_t> maxDescriptors;
    std::optional<std::uint64_t> threads;
};

// Reads them now; never throws (a figure that cannot be read stays empty).
ProcessFigures processFigures() noexcept;

} // namespace korvane::plugins::webService
