// Turns the result of a verifier into acceptance or an error, the same for every verification
// method. An expired token passes here: its lifetime is judged by token validation, with its
// own messages and challenges.
#pragma once

#include <system_error>

namespace korvane::plugins::webService {

// Returns for no error and for an expired token; throws std::runtime_error with the error's
// message for anything else.
void applyVerificationOutcome(const std::error_code& result);

} // namespace korvane::plugins::webService
