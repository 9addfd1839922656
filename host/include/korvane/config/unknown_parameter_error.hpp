#pragma once

#include <korvane/utils/json/decoder.hpp>

#include <string_view>

namespace korvane::config {

// Refuses a configuration key that nothing handles: a std::runtime_error
// "unknown parameter \"NAME\"", located at the name when it comes from a document.
[[noreturn]] void throwUnknownParameterError(const utils::json::decoder::Name& name);
[[noreturn]] void throwUnknownParameterError(std::string_view name);

} // namespace korvane::config
