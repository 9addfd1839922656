#pragma once

#include <cstdint>

namespace korvane::utils::network {

// Starts the platform's socket layer: Winsock on Windows, nothing elsewhere. The calls are
// counted so that tests can see that a component asked for it.
void initWindowsSockets() noexcept;

// How many times initWindowsSockets has been called in this process.
std::uint64_t initWindowsSocketsCount() noexcept;

} // namespace korvane::utils::network
