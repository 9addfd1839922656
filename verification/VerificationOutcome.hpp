// Turns the result of a verifier's algorithm and signature check into acceptance or an error,
// the same for every verification method. The token's lifetime is not checked here: token
// validation judges it, once, with its own messages and challenges.
#pragma once

#include <system_error>

namespace korvane::plugins::webService {

// Returns for no error; throws std::runtime_error with the error's message for anything else.
void throwIfRefused(const std::error_code& result);

} // namespace korvane::plugins::webService
