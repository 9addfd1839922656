// Turns key text into a verifier that allows exactly one algorithm, its factory's own.
//
//     const TokenVerifierFactory* factory = findVerifierFactory("ES256");
//     TokenVerifier verifier = factory->createVerifier(pemText); // throws for unusable keys
#pragma once

#include <string>

#include "jwt/Verifier.hpp"

namespace korvane::plugins::webService {

using TokenVerifier = jwt::verifier<jwt::default_clock, jwt::traits::kazuho_picojson>;

class TokenVerifierFactory {
public:
    virtual ~TokenVerifierFactory() = default;
    // A verifier on the system clock, without leeway, allowing only this factory's algorithm
    // with the key (PEM public key or certificate) or HMAC secret in keyText. Throws the JWT
    // toolkit's exceptions when the key text cannot be used.
    virtual TokenVerifier createVerifier(const std::string& keyText) const = 0;
    // Allows this factory's algorithm with that key in a verifier too, so that one key can
    // verify tokens of several algorithms. Throws as createVerifier does.
    virtual void allowIn(TokenVerifier& verifier, const std::string& keyText) const = 0;
};

} // namespace korvane::plugins::webService
