// How a token's signature is checked: keys from a JWKS file chosen by the token's "kid"
// (JwksTokenVerification) or one key file for one algorithm (SimpleTokenVerification).
//
//     std::unique_ptr<AbstractTokenVerification> v = loadTokenVerification(value); // configured
//     v->prepare();      // once, before requests: reads the keys
//     v->startWatching(log); // new keys take effect when the file changes
//     v->verify(token);  // per request, from any thread: returns if accepted, throws if not
//     v->stopWatching();
#pragma once

#include <functional>
#include <string>

#include <korvane/utils/json/decoder.hpp>

#include "jwt/DecodedJwt.hpp"

namespace korvane::plugins::webService {

using DecodedToken = jwt::decoded_jwt<jwt::traits::kazuho_picojson>;

// Writes one line to the Server's log.
using LogLine = std::function<void(const std::string& line)>;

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
    // After prepare: logs warnings about the keys in use, then watches the key file on a
    // thread of its own and takes its new keys into use when it changes, logging each reload
    // and each failed one (which keeps the keys in use).
    virtual void startWatching(LogLine log) = 0;
    // Stops the watching promptly; nothing happens when there is none.
    virtual void stopWatching() = 0;
};

} // namespace korvane::plugins::webService
