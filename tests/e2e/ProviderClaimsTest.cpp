// Claim rules against access tokens laid out as Keycloak, Microsoft's identity platform, Auth0
// and Okta issue them: roles nested in objects, namespaced claim names, scopes as one
// space-delimited text or as an array. The tokens are made by data/provider_tokens.py with PyJWT
// (Debian's python3-jwt); on Windows, under Wine, the test is skipped.

#include "Harness.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace korvane::test {
namespace {

#ifdef _WIN32
TEST(ProviderClaimsTest, RunOnLinuxOnly) {
    GTEST_SKIP() << "the tokens are made by Linux's python3";
}
#else
// One provider's Server: "claims" lets its plant users in, an access rule lets its engineers write.
struct Provider {
    const char* name;
    std::string authentication;
};

void PrintTo(const Provider& provider, std::ostream* out) {
    *out << provider.name;
}

// The provider's tokens by kind, made with the Server's signing key; empty when the script failed.
std::map<std::string, std::string> tokensOf(const Harness& server, const std::string& provider) {
    const std::string command = "/usr/bin/python3 '" KORVANE_TEST_DATA "/provider_tokens.py' '" +
                                server.signingKeyFile().string() + "' '" +
                                std::string(Harness::kIssuer) + "' '" +
                                std::string(Harness::kAudience) + "'";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {};
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    if (pclose(pipe) != 0)
        return {};
    // "PROVIDER KIND TOKEN", one line per token.
    std::map<std::string, std::string> tokens;
    std::istringstream lines(output);
    for (std::string name, kind, token; lines >> name >> kind >> token;) {
        if (name == provider)
            tokens[kind] = token;
    }
    return tokens;
}

class ProviderClaimsTest : public testing::TestWithParam<Provider> {};

TEST_P(ProviderClaimsTest, RolesAndScopesWhereTheProviderPutsThem) {
    const Harness server({.elements = R"("t": {"type": "double", "value": 1.5})",
                          .endpoints = R"("/plant/t": "t")",
                          .authentication = GetParam().authentication});
    const std::map<std::string, std::string> tokens = tokensOf(server, GetParam().name);
    ASSERT_EQ(tokens.size(), 3u);
    const auto status = [&](const std::string& kind, const std::string& method) {
        std::string request = method + " /plant/t HTTP/1.1\r\nHost: localhost\r\n" +
                              "Authorization: Bearer " + tokens.at(kind) + "\r\n";
        if (method == "POST")
            request += "Content-Length: 14\r\n\r\n{\"value\": 2.5}";
        else
            request += "\r\n";
        const std::string reply = server.exchange(request);
        return reply.substr(9, reply.find("\r\n") - 9);
    };
    // Plant users read; engineers also write; an outsider is refused by "claims" even for a read,
    // which every rule grants.
    EXPECT_EQ(status("engineer", "GET"), "200 OK");
    EXPECT_EQ(status("engineer", "POST"), "204 No Content");
    EXPECT_EQ(status("operator", "GET"), "200 OK");
    EXPECT_EQ(status("operator", "POST"), "403 Forbidden");
    EXPECT_EQ(status("outsider", "GET"), "403 Forbidden");
    EXPECT_EQ(status("outsider", "POST"), "403 Forbidden");
}

INSTANTIATE_TEST_SUITE_P(
    Providers, ProviderClaimsTest,
    testing::Values(
        // Realm roles, and the roles of the client "plant-web".
        Provider{"keycloak", R"("claims": {"/realm_access/roles": ["plant-user"]},
                 "access": [{"path": "/", "read": true,
                             "write": {"/resource_access/plant-web/roles": ["engineer"]}}])"},
        // Delegated permissions in "scp", one space-delimited text.
        Provider{"microsoft", R"("claims": {"scp": ["Plant.Read"]},
                 "access": [{"path": "/", "read": true, "write": {"scp": ["Plant.Write"]}}])"},
        // Roles under a namespaced claim, scopes in "scope".
        Provider{"auth0", R"("claims": {"https://plant.example/roles": ["plant-user"]},
                 "access": [{"path": "/", "read": true, "write": {"scope": ["plant:write"]}}])"},
        // "scp" as an array, groups named with blanks.
        Provider{"okta", R"("claims": {"scp": ["plant.read"]},
                 "access": [{"path": "/", "read": true, "write": {"groups": ["Plant Engineers"]}}])"}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

} // namespace
} // namespace korvane::test
