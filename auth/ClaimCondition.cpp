#include "auth/ClaimCondition.hpp"

#include <algorithm>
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
    for (auto step = steps.begin();;) {
        const auto member = object->find(*step);
        if (member == object->end()) {
            return nullptr;
        }
        const picojson::value& value = member->second;
        if (++step == steps.end()) {
            return &value;
        }
        if (!value.is<picojson::object>()) {
            return nullptr;
        }
        object = &value.get<picojson::object>();
    }
}

// Whether the word stands in the text between blanks or its ends; an empty text, or one with a
// blank, is no word.
bool isWordOf(std::string_view word, std::string_view text) {
    if (word.empty() || word.find(' ') != std::string_view::npos) {
        return false;
    }
    for (std::size_t at = text.find(word); at != std::string_view::npos;
         at = text.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        if ((at == 0 || text[at - 1] == ' ') && (end == text.size() || text[end] == ' ')) {
            return true;
        }
    }
    return false;
}

} // namespace

bool ClaimCondition::holds(const picojson::value& value, const Claim& claim) {
    if (value.is<std::string>()) {
        const std::string& text = value.get<std::string>();
        if (claim.accepted.contains(text)) {
            return true;
        }
        // Each accepted text is looked for among the words, which are not copied out.
        return claim.byWords && std::ranges::any_of(claim.accepted, [&](const std::string& word) {
                   return isWordOf(word, text);
               });
    }
    if (value.is<picojson::array>()) {
        for (const auto& element : value.get<picojson::array>()) {
            if (element.is<std::string>() && claim.accepted.contains(element.get<std::string>())) {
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
