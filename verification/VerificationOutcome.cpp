#include "verification/VerificationOutcome.hpp"

#include <stdexcept>

#include "jwt/Errors.hpp"

namespace korvane::plugins::webService {

void applyVerificationOutcome(const std::error_code& result) {
    if (!result || result == jwt::error::token_verification_error::token_expired) {
        return;
    }
    throw std::runtime_error(result.message());
}

} // namespace korvane::plugins::webService
