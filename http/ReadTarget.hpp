#pragma once

#include "http/Endpoint.hpp"

#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace korvane::plugins::webService {

// One endpoint named by a batch request, with the full path it was named by (for messages).
struct BatchEntry {
    const Endpoint& endpoint;
    std::string path;
};

// What a read request names: one endpoint, or the endpoints of a batch in request order,
// duplicates included.
using ReadTarget = std::variant<std::reference_wrapper<const Endpoint>, std::vector<BatchEntry>>;

} // namespace korvane::plugins::webService
