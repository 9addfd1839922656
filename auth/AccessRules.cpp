/*
 * Turns the configured array of path rules into a list ordered by path length and answers from it
 * who may read or write where. Loading goes from the array through each rule to its grants, and
 * the first bad entry ends it with an error at its place. The queries walk the list from the
 * longest path and skip rules that do not name the kind of access. The order made by load is what
 * lets them stop at the first rule that holds the path, and access that no rule settles is
 * refused.
 */
#include "auth/AccessRules.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <korvane/config/unknown_parameter_error.hpp>

namespace korvane::plugins::webService {

namespace decoder = utils::json::decoder;

namespace {

constexpr std::string_view kWhere = " in web service server authentication";

// Never returns, so the loaders go on after a call as if the check had passed.
[[noreturn]] void fail(const decoder::Location& location, const std::string& message) {
    decoder::throwWithLocation(location, std::runtime_error(message));
}

// Why a rule's path cannot hold endpoint paths, or null.
const char* rulePathError(std::string_view path) {
    // The closing slash makes a plain prefix test stop at whole components: "/plant/" holds
    // "/plant/pump" but not "/plantation/pump". "/" alone passes and holds every absolute path.
    if (!path.starts_with('/') || !path.ends_with('/')) {
        return "access rule path must start and end with a slash (\"/\")";
    }
    if (path.find("//") != std::string_view::npos) {
        return "access rule path must not contain any empty path components";
    }
    return nullptr;
}

} // namespace

AccessRules AccessRules::load(const decoder::Value& config) {
    AccessRules rules;
    for (auto& element : config.asArray()) {
        Rule rule = loadRule(element.asObject());
        const bool taken = std::ranges::any_of(
            rules.rules_, [&](const Rule& other) { return other.path == rule.path; });
        if (taken) {
            fail(element.location(),
                 "more than one access rule for path \"" + rule.path + "\"" + std::string(kWhere));
        }
        rules.rules_.push_back(std::move(rule));
    }
    // Without a rule, allows() would refuse every request, so an empty array is reported instead
    // of loaded.
    if (rules.rules_.empty()) {
        fail(config.location(), "no access rule" + std::string(kWhere));
    }
    // The queries rely on this order; with "/" in front, it would decide before "/plant/" is
    // looked at. Paths are distinct here, and two different ones of equal length cannot both begin
    // the same endpoint path, so the order among equals changes no decision.
    std::ranges::stable_sort(
        rules.rules_, [](const Rule& a, const Rule& b) { return a.path.size() > b.path.size(); });
    return rules;
}

AccessRules::Rule AccessRules::loadRule(const decoder::Object& config) {
    Rule rule;
    bool hasPath = false;
    for (auto& member : config) {
        if (member.name == "path") {
            rule.path = member.value.asString();
            if (const char* error = rulePathError(rule.path)) {
                fail(member.value.location(), error + std::string(kWhere));
            }
            hasPath = true;
        } else if (member.name == "read") {
            rule.read = loadGrant(member.value);
        } else if (member.name == "write") {
            rule.write = loadGrant(member.value);
        } else {
            config::throwUnknownParameterError(member.name);
        }
    }
    if (!hasPath) {
        fail(config.location(), "missing path of access rule" + std::string(kWhere));
    }
    // A missing grant is not the same as false: it leaves the decision to a shorter rule, while
    // false refuses at once. A rule with neither grant could never decide anything.
    if (!rule.read && !rule.write) {
        fail(config.location(), "access rule for path \"" + rule.path +
                                    "\" grants neither \"read\" nor \"write\"" +
                                    std::string(kWhere));
    }
    return rule;
}

AccessRules::Grant AccessRules::loadGrant(const decoder::Value& config) {
    if (config.getType() == decoder::Value::Type::boolean) {
        return Grant{config.asBoolean() ? Grant::Form::everyone : Grant::Form::nobody, {}};
    }
    if (config.getType() != decoder::Value::Type::object) {
        fail(config.location(),
             "access rule grant must be true, false or a claim condition" + std::string(kWhere));
    }
    Grant grant{Grant::Form::condition, ClaimCondition::load(config.asObject())};
    // A condition that names no claim matches no token, so it would act like false without saying
    // so.
    if (grant.condition.empty()) {
        fail(config.location(), "empty claim condition in access rule" + std::string(kWhere));
    }
    return grant;
}

bool AccessRules::grants(const Grant& grant, const picojson::object& claims) {
    switch (grant.form) {
    case Grant::Form::everyone:
        return true;
    case Grant::Form::nobody:
        return false;
    case Grant::Form::condition:
        return grant.condition.matches(claims);
    }
    // Reached only with a value outside the enumeration, which then grants nothing.
    return false;
}

// With "/plant/line1/" granting only write and "/plant/" granting only read, a write to
// "/plant/line1/pump" is decided by the first rule. A read of it passes over that rule and is
// decided by the second.
bool AccessRules::allows(const picojson::object& claims, std::string_view path,
                         AccessKind kind) const {
    for (const Rule& rule : rules_) {
        const std::optional<Grant>& grant = kind == AccessKind::read ? rule.read : rule.write;
        if (grant && path.starts_with(rule.path)) {
            return grants(*grant, claims);
        }
    }
    return false;
}

bool AccessRules::allowsBelow(const picojson::object& claims, std::string_view directory,
                              AccessKind kind) const {
    for (const Rule& rule : rules_) {
        const std::optional<Grant>& grant = kind == AccessKind::read ? rule.read : rule.write;
        if (!grant) {
            continue;
        }
        // The longest rule that holds the whole directory decides for all of it that no longer
        // rule holds; those come first, and each decides for some endpoints below it.
        if (directory.starts_with(rule.path)) {
            return grants(*grant, claims);
        }
        // A refusal by a deeper rule does not end the search, since it covers only its own
        // subtree. For "/plant/", a rule "/plant/line1/" that grants write gives true even if "/"
        // refuses it.
        if (rule.path.starts_with(directory) && grants(*grant, claims)) {
            return true;
        }
    }
    return false;
}

} // namespace korvane::plugins::webService
