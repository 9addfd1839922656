/*
 * Checks how loadTokenVerification picks a method from the configuration object: the member name
 * after "@" must match exactly, and its value holds that method's settings. In the fixture, error
 * expects a throw and returns its message and line, while load expects success and returns the
 * method, whose class is then found with dynamic_cast. The key file holds only the text "secret",
 * which is enough because loading a configuration does not build verifiers from it.
 */
#include "verification/loadTokenVerification.hpp"

#include <gtest/gtest.h>

#include <korvane/utils/io/memory_input_stream.hpp>

#include "VerificationFixtures.hpp"
#include "jwt/Algorithms.hpp"
#include "verification/JwksTokenVerification.hpp"
#include "verification/SimpleTokenVerification.hpp"

namespace korvane::plugins::webService::test {
namespace {

namespace decoder = utils::json::decoder;

class LoadTokenVerification : public testing::Test {
protected:
    // The loaded method is dropped at once; a configuration that is accepted fails the test inside
    // configError.
    ConfigError error(const std::string& json) {
        return configError(json, [](const decoder::Value& v) { loadTokenVerification(v); });
    }
    std::unique_ptr<AbstractTokenVerification> load(const std::string& json) {
        utils::io::MemoryInputStream<char> in(json.data(), json.data() + json.size());
        decoder::Document document(in);
        return loadTokenVerification(document.read());
    }

    ScratchFolder folder;
    // The generic form has forward slashes, so a Windows path can stand in the JSON text without
    // escaping.
    const std::string file = folder.write("key", "secret").generic_string();
};

TEST_F(LoadTokenVerification, MethodNamesAreExact) {
    struct Case {
        std::string json;
        std::string message;
        std::uint32_t line;
    };
    const std::vector<Case> cases{
        {"{\n}", "missing verification method for web service server authentication", 1},
        {"{\n\"JWKS\": {}}",
         "verification method \"JWKS\" for web service server authentication does not start "
         "with \"@\"",
         2},
        {"{\n\"@jwks\": {}}",
         "unknown verification method \"@jwks\" for web service server authentication", 2},
        {"{\"@rs256\": {}}",
         "unknown verification method \"@rs256\" for web service server authentication", 1},
        {"{\"@EdDSA\": {}}",
         "unknown verification method \"@EdDSA\" for web service server authentication", 1},
        {"{\"@none\": {}}",
         "unknown verification method \"@none\" for web service server authentication", 1},
        {"{\"@\": {}}", "unknown verification method \"@\" for web service server authentication",
         1},
        {"{\"@RS256 \": {}}",
         "unknown verification method \"@RS256 \" for web service server authentication", 1},
    };
    for (const auto& c : cases) {
        const ConfigError e = error(c.json);
        EXPECT_EQ(e.message, c.message) << c.json;
        EXPECT_EQ(e.line, c.line) << c.json;
    }
}

TEST_F(LoadTokenVerification, EveryTableNameMakesAKeyFileMethod) {
    // The table size is fixed here, so adding an algorithm means changing this number too.
    ASSERT_EQ(jwt::algorithm::algorithms.size(), 15u);
    for (const auto& entry : jwt::algorithm::algorithms) {
        const std::string name(entry.name);
        const auto v = load("{\"@" + name + "\": {\"keyFile\": \"" + file + "\"}}");
        EXPECT_NE(dynamic_cast<SimpleTokenVerification*>(v.get()), nullptr) << name;
        // Addresses are compared: the lookup must return the table's own entry, not a copy.
        EXPECT_EQ(jwt::algorithm::find_algorithm(name), &entry);
    }
    // Near misses: a differing letter case, a trailing space, and "EdDSA", which is a header value
    // and not a table name.
    for (const std::string name : {"EdDSA", "es256k", "ED25519 ", "none", ""}) {
        EXPECT_EQ(jwt::algorithm::find_algorithm(name), nullptr) << name;
    }
    const auto jwks = load("{\"@JWKS\": {\"jwksFile\": \"" + file + "\"}}");
    EXPECT_NE(dynamic_cast<JwksTokenVerification*>(jwks.get()), nullptr);
}

TEST_F(LoadTokenVerification, ExcessMembersAreReportedAfterTheMethodsOwnSettings) {
    const ConfigError excess =
        error("{\n\"@JWKS\": {\"jwksFile\": \"" + file + "\"},\n\"@RS256\": {}}");
    EXPECT_EQ(excess.message, "excess members in verification container object of web service "
                              "server authentication");
    EXPECT_EQ(excess.line, 1u);
    // This text has two faults, no jwksFile and an extra member; getting the first one's message
    // shows that the settings are read before the excess check.
    const ConfigError inner = error("{\"@JWKS\": {},\n\"@RS256\": {}}");
    EXPECT_EQ(inner.message, "missing JWKS file path in web service server authentication");
}

TEST_F(LoadTokenVerification, WrongValueTypesAreTheDecodersErrors) {
    // The first case has the wrong type for the container, the second for the settings under a
    // method name.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"[]", "expected an object, found an array"},
        {"{\"@RS256\": \"" + file + "\"}", "expected an object, found a string"},
    };
    for (const auto& [json, message] : cases) {
        const ConfigError e = error(json);
        EXPECT_EQ(e.line, 1u) << json;
        EXPECT_EQ(e.message, message) << json;
    }
}

} // namespace
} // namespace korvane::plugins::webService::test
