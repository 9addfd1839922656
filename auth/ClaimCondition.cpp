#include "auth/ClaimCondition.hpp"

#include <stdexcept>
#include <utility>

namespace korvane::plugins::webService {

using utils::json::decoder::throwWithLocation;

namespace {

bool holdsAccepted(const picojson::value& claim, const std::unordered_set<std::string>& accepted) {
    if (claim.is<std::string>()) {
        return accepted.contains(claim.get<std::string>());
    }
    if (claim.is<picojson::array>()) {
        for (const auto& element : claim.get<picojson::array>()) {
            if (element.is<std::string>() && accepted.contains(element.get<std::string>())) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

ClaimCondition ClaimCondition::load(const utils::json::decoder::Object& config) {
    ClaimCondition condition;
    for (auto& member : config) {
        std::string claimName = member.name.str();
        std::unordered_set<std::string> accepted;
        for (auto& element : member.value.asArray()) {
            const auto [position, inserted] = accepted.insert(element.asString());
            if (!inserted) {
                throwWithLocation(element.location(),
                                  std::runtime_error("value \"" + *position +
                                                     "\" appears more than once in web service "
                                                     "server authentication claim \"" +
                                                     claimName + "\""));
            }
        }
        condition.claims_.try_emplace(std::move(claimName), std::move(accepted));
    }
    return condition;
}

bool ClaimCondition::matches(const picojson::object& claims) const {
    for (const auto& [name, accepted] : claims_) {
        const auto claim = claims.find(name);
        if (claim != claims.end() && holdsAccepted(claim->second, accepted)) {
            return true;
        }
    }
    return false;
}

} // namespace korvane::plugins::webService
