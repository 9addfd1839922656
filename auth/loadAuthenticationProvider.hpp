#pragma once

#include <memory>

#include <korvane/utils/json/decoder.hpp>

#include "auth/AbstractAuthenticationProvider.hpp"

namespace korvane::plugins::webService {

// Reads the "authentication" value: an object whose single member names the scheme ("@JWT") and
// holds its settings. Configuration errors carry the location of the offending JSON.
std::unique_ptr<AbstractAuthenticationProvider>
loadAuthenticationProvider(const utils::json::decoder::Value& value);

} // namespace korvane::plugins::webService
