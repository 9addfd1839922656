#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

#include <picojson.h>

#include <korvane/utils/json/decoder.hpp>

namespace korvane::plugins::webService {

// A condition on a token's claims: it holds when one of the named claims holds one of that
// claim's accepted texts (a text claim equal to one, or an array claim with one among its text
// elements). Read once from the configuration, then only tested:
//
//     ClaimCondition condition = ClaimCondition::load(value.asObject()); // {"roles": ["a", "b"]}
//     condition.matches(principal.claims());
class ClaimCondition {
public:
    // Reads an object of claim names, each with an array of accepted texts; a text named twice for
    // one claim is a configuration error at its place.
    static ClaimCondition load(const utils::json::decoder::Object& config);

    // Whether the condition names no claim.
    bool empty() const { return claims_.empty(); }
    // Whether one of the named claims holds one of its accepted texts.
    bool matches(const picojson::object& claims) const;

private:
    std::unordered_map<std::string, std::unordered_set<std::string>> claims_;
};

} // namespace korvane::plugins::webService
