#pragma once

#include <cstddef>

namespace korvane::test {

// What a process holds, to check that something released all it took: open descriptors
// (handles on Windows, sockets among them) and threads, of this process or of a child by its id
// (ChildProcess::pid()). A count the system will not give throws std::runtime_error rather than
// read as 0, so a check never compares counts that were not taken.
//
//   const std::size_t before = openDescriptorCount();
//   ...
//   EXPECT_EQ(openDescriptorCount(), before);
long currentProcessId();
std::size_t openDescriptorCount(long pid = currentProcessId());
std::size_t threadCount(long pid = currentProcessId());

} // namespace korvane::test
