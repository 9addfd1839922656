#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <korvane/utils/json/decoder.hpp>

#include "auth/AccessRules.hpp"
#include "auth/AuthenticationError.hpp"
#include "auth/Principal.hpp"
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
//     Principal who = provider->authenticate(credentials); // throws AuthenticationError
//     if (provider->restrictsAccess())
//         provider->authorize(who, "/plant/line1/pump", AccessKind::write); // throws as well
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
    // How the source of the scheme's keys is doing, for the Server's metrics and health; null
    // for a scheme without keys. After prepare.
    virtual const KeySourceHealth* keySource() const { return nullptr; }
    // The scheme word that begins the Authorization header value ("Bearer").
    virtual std::string_view scheme() const = 0;
    // The issuer and audience a token must name, for the Server's description of itself; both
    // empty for a scheme whose credentials name neither.
    struct TokenNames {
        std::string_view issuer;
        std::string_view audience;
    };
    virtual TokenNames tokenNames() const { return {}; }
    // Returns whom the request comes from when it may proceed; throws AuthenticationError
    // otherwise.
    virtual Principal authenticate(std::string_view credentials) const = 0;
    // After authenticate: returns when the principal's credentials may be used over a connection
    // whose client certificate has the SHA-256 thumbprint `clientThumbprint` (base64url; empty
    // when the client showed none); throws AuthenticationError otherwise. A scheme whose
    // credentials are not bound to certificates lets every one pass.
    virtual void checkBinding(const Principal& principal, std::string_view clientThumbprint) const;

    // Whether "access" rules decide who may read and write which endpoint; without them every
    // principal that passed authenticate may do both.
    bool restrictsAccess() const { return access.has_value(); }
    // Whether the access rules let the principal do `kind` to the endpoint at `path`, without
    // a refusal: what the Server's description asks of every endpoint it lists.
    bool allows(const Principal& principal, std::string_view path, AccessKind kind) const {
        return !access || access->allows(principal.claims(), path, kind);
    }
    // Returns when the access rules let the principal do `kind` to the endpoint at `path`; throws
    // the forbidden AuthenticationError (insufficient_scope) otherwise.
    void authorize(const Principal& principal, std::string_view path, AccessKind kind) const;
    // The same for some endpoint below the directory `directory`.
    void authorizeBelow(const Principal& principal, std::string_view directory,
                        AccessKind kind) const;

    // The challenge header line (without line end) for a refusal; an empty code or message is
    // left out.
    std::string challenge(std::string_view errorCode, std::string_view errorMessage) const;

protected:
    // Handles the settings every scheme shares ("realm", "access"); refuses any other name as
    // unknown.
    void loadCommonParameter(const utils::json::decoder::Name& name,
                             const utils::json::decoder::Value& value);
    // Composes the challenge line from the scheme word, the realm and the scheme's parameters.
    void buildChallengeHeader(std::string_view parameters);
    // Refuses a principal that passed but may not do what it asks (403, insufficient_scope).
    [[noreturn]] void refuseScope(const Principal& principal,
                                  AuthenticationError::Reason reason) const;

private:
    // Escaped, ready to stand between double quotes.
    std::optional<std::string> realm;
    std::optional<AccessRules> access;
    std::string challengeHeader;
};

} // namespace korvane::plugins::webService
