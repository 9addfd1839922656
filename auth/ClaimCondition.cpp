#include "auth/ClaimCondition.hpp"

#include <stdexcept>
#include <utility>

namespace korvane::plugins::webService {

namespace decoder = utils::json::decoder;

namespace {

constexpr std::string_view kWhere = " in web service server authentication";

// The reference tokens of a pointer ("/a/b~1c" gives "a" and "b/c"; "~1" stands for "/", "~0"
// for "~"); a "~" followed by anything else is an error at the name's place.
std::vector<std::string> referenceTokens(std::string_view pointer,
                                         const decoder::Location& location) {
    std::vector<std::string> tokens;
    for (std::size_t at = 0; at < pointer.size(); ++at) {
        if (pointer[at] == '/') {
            tokens.emplace_back();
            continue;
        }
        if (pointer[at] == '~') {
            const char next = at + 1 < pointer.size() ? pointer[at + 1] : '\0';
            if (next != '0' && next != '1') {
                decoder::throwWithLocation(
                    location, std::runtime_error("invalid claim pointer \"" + std::string(pointer) +
                                                 "\"" + std::string(kWhere) +
                                                 ": \"~\" must be followed by \"0\" or \"1\""));
            }
            tokens.back().push_back(next == '0' ? '~' : '/');
            ++at;
            continue;
        }
        tokens.back().push_back(pointer[at]);
    }
    return tokens;
}

// The value the steps lead to through the payload's objects, or null when they name nothing.
const picojson::value* find(const picojson::object& payload,
                            const std::vector<std::string>& steps) {
    const picojson::object* object = &payload;
    const picojson::value* value = nullptr;
    for (const std::string& step : steps) {
        if (object == nullptr) {
            return nullptr;
        }
        const auto member = object->find(step);
        if (member == object->end()) {
            return nullptr;
        }
        value = &member->second;
        object = value->is<picojson::object>() ? &value->get<picojson::object>() : nullptr;
    }
    return value;
}

} // namespace

bool ClaimCondition::holds(const picojson::value& value, const Claim& claim) {
    const Accepted& accepted = claim.accepted;
    if (value.is<std::string>()) {
        const std::string_view text = value.get<std::string>();
        if (accepted.contains(text)) {
            return true;
        }
        for (std::string_view rest = text; claim.byWords && !rest.empty();) {
            const std::size_t blank = rest.find(' ');
            const std::string_view word = rest.substr(0, blank);
            if (!word.empty() && accepted.contains(word)) {
                return true;
            }
            rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
        }
        return false;
    }
    if (value.is<picojson::array>()) {
        for (const auto& element : value.get<picojson::array>()) {
            if (element.is<std::string>() && accepted.contains(element.get<std::string>())) {
                return true;
            }
        }
    }
    return false;
}

ClaimCondition ClaimCondition::load(const decoder::Object& config) {
    ClaimCondition condition;
    for (auto& member : config) {
        std::string name = member.name.str();
        Claim claim;
        if (name.starts_with('/')) {
            claim.steps = referenceTokens(name, member.name.location());
        } else {
            claim.steps.push_back(name);
        }
        // OAuth 2.0 access tokens carry their scopes as one space-delimited text.
        claim.byWords =
            claim.steps.size() == 1 && (claim.steps[0] == "scope" || claim.steps[0] == "scp");
        for (auto& element : member.value.asArray()) {
            const auto [position, inserted] = claim.accepted.insert(element.asString());
            if (!inserted) {
                decoder::throwWithLocation(
                    element.location(),
                    std::runtime_error("value \"" + *position + "\" appears more than once" +
                                       std::string(kWhere) + " claim \"" + name + "\""));
            }
        }
        condition.claims_.push_back(std::move(claim));
    }
    return condition;
}

bool ClaimCondition::matches(const picojson::object& claims) const {
    for (const Claim& claim : claims_) {
        const picojson::value* value = find(claims, claim.steps);
        if (value != nullptr && holds(*value, claim)) {
            return true;
        }
    }
    return false;
}

} // namespace korvane::plugins::webService
