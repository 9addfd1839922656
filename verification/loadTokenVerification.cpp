/*
 * Turns a one-member JSON object into a configured token verifier: the member's name picks the
 * class and its value supplies the settings. Faults in the container itself are thrown with the
 * location of the name or object concerned, so a caller gets either a verifier whose loadConfig
 * has returned or an exception, not null.
 */
#include "verification/loadTokenVerification.hpp"

#include <stdexcept>
#include <string>

#include "jwt/Algorithms.hpp"
#include "verification/JwksTokenVerification.hpp"
#include "verification/SimpleTokenVerification.hpp"

namespace korvane::plugins::webService {

namespace decoder = utils::json::decoder;

std::unique_ptr<AbstractTokenVerification> loadTokenVerification(const decoder::Value& value) {
    const decoder::Object object = value.asObject();
    auto member = object.begin();
    if (member == object.end()) {
        decoder::throwWithLocation(
            object.location(),
            std::runtime_error(
                "missing verification method for web service server authentication"));
    }
    const decoder::Name& name = member->name;
    if (!name.starts_with("@")) {
        decoder::throwWithLocation(name.location(),
                                   std::runtime_error("verification method \"" + name.str() +
                                                      "\" for web service server authentication "
                                                      "does not start with \"@\""));
    }
    std::unique_ptr<AbstractTokenVerification> verification;
    // Compared with its "@" still on and ahead of the algorithm lookup, so this name does not
    // depend on the algorithm table.
    if (name == "@JWKS") {
        verification = std::make_unique<JwksTokenVerification>();
    } else {
        // Dropping the first character turns "@HS256" into "HS256" for the lookup; the check above
        // ensures that character is the "@".
        const jwt::algorithm::algorithm_entry* algorithm =
            jwt::algorithm::find_algorithm(name.substr(1));
        if (algorithm == nullptr) {
            decoder::throwWithLocation(
                name.location(), std::runtime_error("unknown verification method \"" + name.str() +
                                                    "\" for web service server authentication"));
        }
        verification = std::make_unique<SimpleTokenVerification>(*algorithm);
    }
    // Runs before the check for excess members, so with two members a fault in the first one's
    // settings is the error reported. If it throws, the unique_ptr frees the verifier.
    verification->loadConfig(member->value.asObject());
    if (++member != object.end()) {
        decoder::throwWithLocation(object.location(),
                                   std::runtime_error("excess members in verification container "
                                                      "object of web service server "
                                                      "authentication"));
    }
    return verification;
}

} // namespace korvane::plugins::webService
