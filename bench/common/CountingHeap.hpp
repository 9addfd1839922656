// Every allocation of the process counted, for benchmarks that report heap memory: a program
// linked with korvane-counting-heap has its operator new and delete replaced by ones that keep
// the bytes in use (malloc's usable size) and the most in use since the peak was last reset.
//
//     const std::size_t before = korvane::bench::heapInUse();
//     korvane::bench::resetHeapPeak();
//     ... the work ...
//     const double peakBytes = korvane::bench::heapPeak() - before;
#pragma once

#include <cstddef>

namespace korvane::bench {

std::size_t heapInUse();
std::size_t heapPeak();
// Makes the peak what is in use now.
void resetHeapPeak();

} // namespace korvane::bench
