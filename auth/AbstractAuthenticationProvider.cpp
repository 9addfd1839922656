/*
 * Holds the parts every authentication scheme shares: reading the common settings, composing the
 * challenge line and turning a failed access check into a refusal. Settings come first, then
 * buildChallengeHeader stores the fixed start of the line, and challenge() extends a copy of it
 * for each refusal. The access checks ask the optional rules and hand a failure to refuseScope,
 * which throws. The request path changes no member, so it takes no lock.
 */
#include "auth/AbstractAuthenticationProvider.hpp"

#include <stdexcept>

#include <korvane/config/unknown_parameter_error.hpp>

#include "auth/AuthenticationError.hpp"
#include "auth/TextRules.hpp"

namespace korvane::plugins::webService {

using utils::json::decoder::throwWithLocation;

// Pure virtual in the class, yet it needs this body because every derived destructor calls it.
AbstractAuthenticationProvider::~AbstractAuthenticationProvider() = default;

void AbstractAuthenticationProvider::checkBinding(const Principal&, std::string_view) const {}

void AbstractAuthenticationProvider::startWatching(LogLine) {}

void AbstractAuthenticationProvider::stopWatching() {}

std::string AbstractAuthenticationProvider::challenge(std::string_view errorCode,
                                                      std::string_view errorMessage) const {
    // Works on a copy, since request threads share the stored line. The code and message are put
    // between the quotes unescaped, so callers must pass text without quotes or backslashes.
    std::string line = challengeHeader;
    if (!errorCode.empty()) {
        line.append(" error_code=\"").append(errorCode).push_back('"');
    }
    if (!errorMessage.empty()) {
        line.append(" error_message=\"").append(errorMessage).push_back('"');
    }
    return line;
}

void AbstractAuthenticationProvider::loadCommonParameter(const utils::json::decoder::Name& name,
                                                         const utils::json::decoder::Value& value) {
    if (std::string_view(name) == "access") {
        // AccessRules::load refuses an empty array, so once `access` is set it holds at least one
        // rule.
        access = AccessRules::load(value);
        return;
    }
    if (std::string_view(name) != "realm") {
        config::throwUnknownParameterError(name);
    }
    auto text = value.asString();
    if (text.empty()) {
        throwWithLocation(value.location(),
                          std::runtime_error("empty realm in web service server authentication"));
    }
    if (auto reason = validateQuotedText(text)) {
        throwWithLocation(
            value.location(),
            std::runtime_error("invalid realm for web service server authentication: " + *reason));
    }
    // Validated as written and stored escaped, so buildChallengeHeader can append it unchanged.
    realm = escapeQuotedText(text);
}

void AbstractAuthenticationProvider::authorize(const Principal& principal, std::string_view path,
                                               AccessKind kind) const {
    if (!allows(principal, path, kind)) {
        refuseScope(principal, AuthenticationError::Reason::accessRule);
    }
}

void AbstractAuthenticationProvider::authorizeBelow(const Principal& principal,
                                                    std::string_view directory,
                                                    AccessKind kind) const {
    if (access && !access->allowsBelow(principal.claims(), directory, kind)) {
        refuseScope(principal, AuthenticationError::Reason::accessRule);
    }
}

void AbstractAuthenticationProvider::refuseScope(const Principal& principal,
                                                 AuthenticationError::Reason reason) const {
    AuthenticationError error(AuthenticationError::Kind::forbidden, reason, kAccessDenied,
                              challenge("insufficient_scope", {}));
    // The error owns a copy, because the caller's principal may be destroyed while the exception
    // unwinds.
    error.principal = std::make_shared<const Principal>(principal);
    throw error;
}

// Must run after the settings are read and before requests are served: it reads the realm and
// writes the line that challenge() later reads without a lock.
void AbstractAuthenticationProvider::buildChallengeHeader(std::string_view parameters) {
    std::string line = "WWW-Authenticate: ";
    line.append(scheme());
    if (realm) {
        line.append(" realm=\"").append(*realm).push_back('"');
    }
    if (!parameters.empty()) {
        line.append(" ").append(parameters);
    }
    challengeHeader = std::move(line);
}

} // namespace korvane::plugins::webService
