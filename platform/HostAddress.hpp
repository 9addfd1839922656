// Whether a text names an address this host can listen on: an IPv4 or IPv6 address (in its
// numeric form) that belongs to one of the host's interfaces, or one of the wildcard addresses.
//
//     if (const auto problem = hostAddressProblem("192.0.2.7")) fail(*problem);
#pragma once

#include <optional>
#include <string>

namespace korvane::plugins::webService {

// Why the host cannot listen on the address ("is not an IPv4 or IPv6 address", "is not an
// address of this host"), or nothing when it can.
std::optional<std::string> hostAddressProblem(const std::string& address);

} // namespace korvane::plugins::webService
