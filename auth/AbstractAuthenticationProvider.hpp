#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <korvane/utils/json/decoder.hpp>

#include "verification/AbstractTokenVerification.hpp"

namespace korvane::plugins::webService {

// Decides whether the credentials of a request may pass, and composes the WWW-Authenticate
// challenge sent with every refusal. Made from the "authentication" configuration by
// loadAuthenticationProvider, prepared once before the HTTPS server starts, then only read,
// concurrently, by the request threads:
//
//     auto provider = loadAuthenticationProvider(value);
//     provider->prepare();
//     provider->startWatching(log);        // key material that changes takes effect
//     provider->authenticate(credentials); // throws AuthenticationError on refusal
//     provider->challenge("invalid_request", "empty authentication field");
class AbstractAuthenticationProvider {
public:
    virtual ~AbstractAuthenticationProvider() = 0;

    // Reads the scheme's settings object; configuration errors carry their location.
    virtual void loadConfig(const utils::json::decoder::Object& config) = 0;
    // Readies the key material and composes the challenge line.
    virtual void prepare() = 0;
    // After prepare: follows changes of the scheme's key material, reporting on the log, until
    // stopWatching (or destruction). A scheme without such material does nothing.
    virtual void startWatching(LogLine log);
    virtual void stopWatching();
    // The scheme word that begins the Authorization header value ("Bearer").
    virtual std::string_view scheme() const = 0;
    // Returns when the request may proceed; throws AuthenticationError otherwise.
    virtual void authenticate(std::string_view credentials) const = 0;

    // The challenge header line (without line end) for a refusal; an empty code or message is
    // left out.
    std::string challenge(std::string_view errorCode, std::string_view errorMessage) const;

protected:
    // Handles the settings every scheme shares ("realm"); refuses any other name as unknown.
    void loadCommonParameter(const utils::json::decoder::Name& name,
                             const utils::json::decoder::Value& value);
    // Composes the challenge line from the scheme word, the realm and the scheme's parameters.
    void buildChallengeHeader(std::string_view parameters);

private:
    // Escaped, ready to stand between double quotes.
    std::optional<std::string> realm;
    std::string challengeHeader;
};

} // namespace korvane::plugins::webService
