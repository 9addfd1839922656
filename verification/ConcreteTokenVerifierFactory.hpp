// The verifier factory of one algorithm class of the JWT toolkit.
#pragma once

#include "verification/TokenVerifierFactory.hpp"

namespace korvane::plugins::webService {

template <typename Algorithm>
class ConcreteTokenVerifierFactory final : public TokenVerifierFactory {
public:
    TokenVerifier createVerifier(const std::string& keyText) const override {
        return jwt::verify<jwt::traits::kazuho_picojson>().allow_algorithm(Algorithm(keyText));
    }
    void allowIn(TokenVerifier& verifier, const std::string& keyText) const override {
        verifier.allow_algorithm(Algorithm(keyText));
    }
};

} // namespace korvane::plugins::webService
