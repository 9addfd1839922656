#pragma once

#include <cstddef>

namespace korvane::test {

// What this process holds, to check that something released all it took: open descriptors
// (handles on Windows) and threads.
std::size_t openDescriptorCount();
std::size_t threadCount();

} // namespace korvane::test
