#pragma once

#include <korvane/data/variant.hpp>

namespace korvane::plugins::webService {

// The value decoded from a write request's body: empty, or a Boolean, a signed or unsigned
// 64-bit integer, a double or a string, exactly as the JSON text gives it. The element's write
// handle converts it to the element's type.
using BodyValue = korvane::data::Variant;

} // namespace korvane::plugins::webService
