#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include <picojson.h>

#include <korvane/utils/json/decoder.hpp>

namespace korvane::plugins::webService {

// A condition on a token's claims: it holds when one of the named claims holds one of that
// claim's accepted texts (a text claim equal to one, or an array claim with one among its text
// elements). A name is a top-level claim ("roles", "https://plant.example/roles"), or, when it
// starts with "/", a JSON Pointer into the payload through its objects ("/realm_access/roles").
// The claims "scope" and "scp", as one text, also match by any of their space-delimited words.
// Read once from the configuration, then only tested, from any thread:
//
//     ClaimCondition condition = ClaimCondition::load(value.asObject()); // {"roles": ["a", "b"]}
//     condition.matches(principal.claims());
class ClaimCondition {
public:
    // Reads an object of claim names, each with an array of accepted texts; a text named twice for
    // one claim, or a malformed pointer, is a configuration error at its place.
    static ClaimCondition load(const utils::json::decoder::Object& config);

    // Whether the condition names no claim.
    bool empty() const { return claims_.empty(); }
    // Whether one of the named claims holds one of its accepted texts.
    bool matches(const picojson::object& claims) const;

private:
    struct Claim {
        // The member names from the payload down to the claim: a top-level claim's name alone,
        // or a pointer's decoded reference tokens.
        std::vector<std::string> steps;
        // Whether a text also matches by its space-delimited words.
        bool byWords;
        std::unordered_set<std::string> accepted;
    };

    // Whether the claim's value is one of its accepted texts, or holds one.
    static bool holds(const picojson::value& value, const Claim& claim);

    std::vector<Claim> claims_;
};

} // namespace korvane::plugins::webService
