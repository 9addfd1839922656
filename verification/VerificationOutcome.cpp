#include "verification/VerificationOutcome.hpp"

#include <stdexcept>

namespace korvane::plugins::webService {

void throwIfRefused(const std::error_code& result) {
    if (result) {
        throw std::runtime_error(result.message());
    }
}

} // namespace korvane::plugins::webService
