/*
 * Picks the authentication scheme from the single member of a JSON object and returns a provider
 * loaded with its settings. Name and settings are checked before surplus members, so an error in
 * the settings is reported first. The result is configured but not ready: the caller still has to
 * call prepare before authenticating.
 */
#include "auth/loadAuthenticationProvider.hpp"

#include <stdexcept>
#include <string>

#include "auth/JwtAuthenticationProvider.hpp"

namespace korvane::plugins::webService {

using utils::json::decoder::throwWithLocation;

std::unique_ptr<AbstractAuthenticationProvider>
loadAuthenticationProvider(const utils::json::decoder::Value& value) {
    const auto container = value.asObject();
    auto member = container.begin();
    if (member == container.end()) {
        throwWithLocation(container.location(),
                          std::runtime_error("missing authentication scheme for web service "
                                             "server"));
    }
    const auto& name = member->name;
    // Separates two mistakes: "JWT" is told that the "@" is missing, while "@Other" is reported
    // below as unknown.
    if (!name.starts_with("@")) {
        throwWithLocation(name.location(),
                          std::runtime_error("authentication scheme \"" + name.str() +
                                             "\" for web service server does not start with "
                                             "\"@\""));
    }
    if (name != "@JWT") {
        throwWithLocation(name.location(),
                          std::runtime_error("unknown authentication scheme \"" + name.str() +
                                             "\" for web service server"));
    }
    // The default constructor argument makes the provider use the system clock.
    auto provider = std::make_unique<JwtAuthenticationProvider>();
    provider->loadConfig(member->value.asObject());
    // The object must end after the first member; if it does not, the exception also destroys the
    // provider just loaded.
    ++member;
    if (member != container.end()) {
        throwWithLocation(container.location(),
                          std::runtime_error("excess members in authentication container object "
                                             "of web service server"));
    }
    return provider;
}

} // namespace korvane::plugins::webService
