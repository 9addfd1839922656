#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <picojson.h>

#include <korvane/utils/json/decoder.hpp>

#include "auth/ClaimCondition.hpp"

namespace korvane::plugins::webService {

// What a request does to an endpoint: a read (GET, HEAD, every batch read) or a write (a POST of
// a value).
enum class AccessKind { read, write };

// Who may read and who may write below which endpoint directory: the "access" rules of the
// authentication settings. For a request, the rule with the longest "path" that holds the
// endpoint's path and names the request's kind decides; where no rule does, the request is
// refused. Read once from the configuration, then only tested, from any thread:
//
//     AccessRules rules = AccessRules::load(value); // [{"path": "/", "read": true}, ...]
//     rules.allows(principal.claims(), "/plant/line1/pump", AccessKind::write);
class AccessRules {
public:
    // Reads the array of rules; a bad rule is a configuration error at its place.
    static AccessRules load(const utils::json::decoder::Value& config);

    bool allows(const picojson::object& claims, std::string_view path, AccessKind kind) const;
    // Whether some endpoint below `directory` may be: what a batch must pass before its body,
    // which names its endpoints, is read.
    bool allowsBelow(const picojson::object& claims, std::string_view directory,
                     AccessKind kind) const;

private:
    // Who is granted one kind of access: every token that passed the other checks, nobody, or
    // the tokens that meet a claim condition.
    struct Grant {
        enum class Form { everyone, nobody, condition } form;
        ClaimCondition condition;
    };
    struct Rule {
        std::string path;
        std::optional<Grant> read;
        std::optional<Grant> write;
    };

    static Rule loadRule(const utils::json::decoder::Object& config);
    static Grant loadGrant(const utils::json::decoder::Value& config);
    static bool grants(const Grant& grant, const picojson::object& claims);

    // Longest path first, so the first rule that holds a path and names a kind decides.
    std::vector<Rule> rules_;
};

} // namespace korvane::plugins::webService
