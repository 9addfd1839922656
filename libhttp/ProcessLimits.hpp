#pragma once

#include <cstddef>

namespace korvane::libhttp {

// What the process gives the kit: descriptors for its connections, cores for its loops, and the
// allocator's memory back after a burst.
//
//   const std::size_t cap = connectionCap(limits.maxConnections);

// The connection cap, within what the process may open.
std::size_t connectionCap(std::size_t configured);

// The cores this process may run on; at least one.
int usableCores();

// Gives the allocator's free memory back to the system where the allocator keeps it otherwise:
// glibc keeps what a burst of connections freed in its arenas for good.
void releaseFreeMemory();

} // namespace korvane::libhttp
