// Writes to the process's standard output with the system's own call, not through the C
// library's stream: a write that its reader holds up (a pipe nobody drains) then blocks only the
// thread that makes it, and holds no lock that the host's other writes, or its exit, would wait
// for.
//
//   writeToStandardOutput(line);   // false when the output is closed or failed
#pragma once

#include <string_view>

namespace korvane::plugins::webService {

bool writeToStandardOutput(std::string_view bytes) noexcept;

} // namespace korvane::plugins::webService
