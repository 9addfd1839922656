// How a token's signature is checked: keys from a key set chosen by the token's "kid", read from
// a file or fetched from the identity provider (JwksTokenVerification), or one key file for one
// algorithm (SimpleTokenVerification).
//
//     std::unique_ptr<AbstractTokenVerification> v = loadTokenVerification(value); // configured
//     v->prepare();      // once, before requests: reads the keys
//     v->startWatching(log); // new keys take effect when the file changes
//     v->verify(token);  // per request, from any thread: returns if accepted, throws if not
//     v->stopWatching();
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include <korvane/utils/json/decoder.hpp>

#include "jwt/DecodedJwt.hpp"
#include "verification/KeySourceHealth.hpp"

namespace korvane::plugins::webService {

using DecodedToken = jwt::decoded_jwt;

// Writes one line to the Server's log.
using LogLine = std::function<void(const std::string& line)>;

// The log as a watcher's or fetcher's thread writes it: a line that cannot be written (a full
// disk, no memory) is lost, and the thread goes on.
inline LogLine losingFailedLines(LogLine log) {
    return [log = std::move(log)](const std::string& line) noexcept {
        try {
            log(line);
        } catch (...) {
            // Lost; nothing else to tell it to.
        }
    };
}

// Thrown by verify while no keys have arrived yet from the identity provider: the token may be
// good, the Server cannot tell.
class KeysNotAvailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How long a client refused for KeysNotAvailable is told to wait before it tries again
// (Retry-After): the fetch its token asked for (RemoteKeySet.hpp) ends within about that time.
inline constexpr std::chrono::seconds kRetryAfterWithoutKeys{10};

// Thrown by verify for a token whose "kid" names no key of the set.
class UnknownKeyId : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AbstractTokenVerification {
public:
    virtual ~AbstractTokenVerification() = default;
    // Validates and stores the method's settings; throws located configuration errors.
    virtual void loadConfig(const utils::json::decoder::Object& settings) = 0;
    // The Server's configured issuer, which a provider's discovery document must name; after
    // loadConfig, before prepare. Methods that fetch nothing ignore it.
    virtual void expectIssuer(const std::string& /*issuer*/) {}
    // Reads the key material and builds the verifiers.
    virtual void prepare() = 0;
    // Returns when the token's signature is accepted; throws otherwise. Safe to call
    // concurrently once prepare has succeeded.
    virtual void verify(const DecodedToken& token) const = 0;
    // After prepare: logs warnings about the keys in use, then watches the key file (or fetches
    // the provider's key set) on a thread of its own and takes its new keys into use when they
    // change, logging each reload and each failed one (which keeps the keys in use).
    virtual void startWatching(LogLine log) = 0;
    // Stops the watching promptly; nothing happens when there is none.
    virtual void stopWatching() = 0;
    // How the source of the keys is doing; after prepare.
    virtual const KeySourceHealth& health() const = 0;
};

} // namespace korvane::plugins::webService
