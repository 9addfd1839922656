// How a token's signature is checked: keys from a JWKS file chosen by the token's "kid"
// (JwksTokenVerification) or one key file for one algorithm (SimpleTokenVerification).
//
//     std::unique_ptr<AbstractTokenVerification> v = loadTokenVerification(value); // configured
//     v->prepare();      // once, before requests: reads the keys
//     v->verify(token);  // per request, from any thread: returns if accepted, throws if not
#pragma once

#include <korvane/utils/json/decoder.hpp>

#include "jwt/DecodedJwt.hpp"

namespace korvane::plugins::webService {

using DecodedToken = jwt::decoded_jwt<jwt::traits::kazuho_picojson>;

class AbstractTokenVerification {
public:
    virtual ~AbstractTokenVerification() = default;
    // Validates and stores the method's settings; throws located configuration errors.
    virtual void loadConfig(const utils::json::decoder::Object& settings) = 0;
    // Reads the key material and builds the verifiers.
    virtual void prepare() = 0;
    // Returns when the token's signature is accepted; throws otherwise. Safe to call
    // concurrently once prepare has succeeded.
    virtual void verify(const DecodedToken& token) const = 0;
};

} // namespace korvane::plugins::webService
