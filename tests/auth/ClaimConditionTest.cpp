/*
 * Checks whether a token payload satisfies a claim condition, with both written as JSON text in
 * the tables. One helper loads the condition through the configuration decoder, the other parses
 * the payload into the picojson object that matches() takes. A single parameterised test runs two
 * tables: one on how a claim's name leads to a value in the payload, one on when a text value is
 * split into words.
 */
#include <gtest/gtest.h>

#include <string>

#include <picojson.h>

#include <korvane/utils/io/memory_input_stream.hpp>
#include <korvane/utils/json/decoder.hpp>

#include "auth/ClaimCondition.hpp"

namespace korvane::plugins::webService::test {
namespace {

namespace decoder = utils::json::decoder;

// The member's name selects the claim and its array lists the accepted values. The text stays
// alive in the caller while the stream reads it.
ClaimCondition conditionFrom(const std::string& json) {
    utils::io::MemoryInputStream<char> stream(json.data(), json.data() + json.size(), "config");
    decoder::Document document(stream);
    return ClaimCondition::load(document.readAsObject());
}

picojson::object payloadFrom(const std::string& json) {
    picojson::value value;
    const std::string error = picojson::parse(value, json);
    // picojson::parse reports failure through its returned text, not by throwing. Without this
    // check a mistyped payload could pass unnoticed in the rows that expect no match.
    if (!error.empty() || !value.is<picojson::object>()) {
        throw std::runtime_error("bad test payload: " + json);
    }
    return value.get<picojson::object>();
}

struct MatchCase {
    const char* name;
    std::string condition;
    std::string payload;
    bool matches;
};

// Prints the row's name in place of its JSON texts.
void PrintTo(const MatchCase& test, std::ostream* out) {
    *out << test.name;
}

class ClaimConditionTest : public testing::TestWithParam<MatchCase> {};

TEST_P(ClaimConditionTest, Matches) {
    const MatchCase& test = GetParam();
    EXPECT_EQ(conditionFrom(test.condition).matches(payloadFrom(test.payload)), test.matches);
}

// Several negative rows carry a decoy that a looser lookup would find: MissingStep has a top-level
// "roles", StepIntoAnArraysObject a top-level "0", and TargetIsAnObject a member both named and
// valued "engineer". In Escapes, "/a~1b/c~0d" has to be split at its slashes before it is decoded,
// which gives the two steps "a/b" and "c~d"; decoding first would give three.
INSTANTIATE_TEST_SUITE_P(
    Pointers, ClaimConditionTest,
    testing::Values(
        MatchCase{"NestedArray", R"({"/realm_access/roles": ["engineer"]})",
                  R"({"realm_access": {"roles": ["viewer", "engineer"]}})", true},
        MatchCase{"NestedText", R"({"/org/site": ["north"]})", R"({"org": {"site": "north"}})",
                  true},
        MatchCase{"OneClientsRolesOnly", R"({"/resource_access/plant-web/roles": ["engineer"]})",
                  R"({"resource_access": {"plant-web": {"roles": ["viewer"]},
                                          "account": {"roles": ["engineer"]}}})",
                  false},
        MatchCase{"TopLevelByPointer", R"({"/roles": ["engineer"]})", R"({"roles": "engineer"})",
                  true},
        // "~1" stands for "/" and "~0" for "~"; "~01" is "~1", not "/".
        MatchCase{"Escapes", R"({"/a~1b/c~0d": ["x"]})", R"({"a/b": {"c~d": "x"}})", true},
        MatchCase{"EscapesDecodedOnce", R"({"/~01": ["x"]})", R"({"/": "x", "~/": "x"})", false},
        MatchCase{"EscapedTilde", R"({"/~01": ["x"]})", R"({"~1": "x"})", true},
        MatchCase{"EmptyStep", R"({"/a/": ["x"]})", R"({"a": {"": "x"}})", true},
        MatchCase{"MissingStep", R"({"/realm_access/roles": ["engineer"]})",
                  R"({"realm_access": {}, "roles": ["engineer"]})", false},
        MatchCase{"StepBelowAText", R"({"/realm_access/roles": ["engineer"]})",
                  R"({"realm_access": "engineer"})", false},
        // Steps go through objects only: positions in an array name nothing.
        MatchCase{"StepIntoAnArray", R"({"/groups/0": ["engineer"]})",
                  R"({"groups": ["engineer"]})", false},
        MatchCase{"StepIntoAnArraysObject", R"({"/groups/0/name": ["engineer"]})",
                  R"({"groups": [{"name": "engineer"}], "0": {"name": "x"}})", false},
        MatchCase{"TargetIsANumber", R"({"/level/value": ["3"]})", R"({"level": {"value": 3}})",
                  false},
        MatchCase{"TargetIsAnObject", R"({"/realm_access": ["engineer"]})",
                  R"({"realm_access": {"roles": ["engineer"], "engineer": "engineer"}})", false},
        // Any other name is one top-level claim, dots and slashes included.
        MatchCase{"DottedNameIsOneClaim", R"({"realm_access.roles": ["engineer"]})",
                  R"({"realm_access": {"roles": ["engineer"]}})", false},
        MatchCase{"NamespacedName", R"({"https://plant.example/roles": ["engineer"]})",
                  R"({"https://plant.example/roles": ["engineer"]})", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Words are split for a text "scope" or "scp" at the top level of the payload, and the undivided
// text counts too: "plant.read plant.write" matches as a whole, but "a b" doesn't match "x a b",
// being neither one word nor the whole. " a  b " yields the words a and b. Naming the claim "/scp"
// changes nothing, while "/ext/scope" lies deeper and is compared whole. In TabIsNoDelimiter the
// raw string holds a JSON escape, which the parser turns into a real tab.
INSTANTIATE_TEST_SUITE_P(
    ScopeWords, ClaimConditionTest,
    testing::Values(
        MatchCase{"OneWord", R"({"scope": ["plant.write"]})",
                  R"({"scope": "openid plant.read plant.write"})", true},
        MatchCase{"Scp", R"({"scp": ["Plant.Write"]})", R"({"scp": "User.Read Plant.Write"})",
                  true},
        MatchCase{"WholeText", R"({"scope": ["plant.read plant.write"]})",
                  R"({"scope": "plant.read plant.write"})", true},
        MatchCase{"PartOfAWord", R"({"scope": ["plant"]})",
                  R"({"scope": "plant.read plant.write"})", false},
        MatchCase{"OtherLetterCase", R"({"scp": ["plant.write"]})",
                  R"({"scp": "User.Read Plant.Write"})", false},
        MatchCase{"RepeatedBlanks", R"({"scope": ["b"]})", R"({"scope": " a  b "})", true},
        // Only blanks delimit, and there is no empty word between two of them.
        MatchCase{"TabIsNoDelimiter", R"({"scope": ["b"]})", R"({"scope": "a\tb"})", false},
        MatchCase{"NoEmptyWord", R"({"scope": [""]})", R"({"scope": "a  b"})", false},
        MatchCase{"TwoWordsAreNoWord", R"({"scope": ["a b"]})", R"({"scope": "x a b"})", false},
        MatchCase{"ByPointer", R"({"/scp": ["b"]})", R"({"scp": "a b"})", true},
        MatchCase{"OtherClaimsWhole", R"({"roles": ["engineer"]})",
                  R"({"roles": "operator engineer"})", false},
        MatchCase{"NestedScopeWhole", R"({"/ext/scope": ["b"]})", R"({"ext": {"scope": "a b"}})",
                  false},
        // An array's elements are compared whole.
        MatchCase{"ArrayElement", R"({"scp": ["plant.read"]})",
                  R"({"scp": ["plant.read", "plant.write"]})", true},
        MatchCase{"ArrayElementWhole", R"({"scp": ["b"]})", R"({"scp": ["a b"]})", false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace korvane::plugins::webService::test
