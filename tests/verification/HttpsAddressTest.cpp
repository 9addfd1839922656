#include "verification/HttpsAddress.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::plugins::webService::test {
namespace {

struct Parsed {
    std::string text;
    std::string host; // empty: refused with `target` as the reason
    std::string port;
    std::string target;
};

std::vector<std::string> parsed(const HttpsAddress& a) {
    return {a.host, a.port, a.target};
}

TEST(HttpsAddress, KeySetAndDiscoveryAddresses) {
    const std::vector<Parsed> cases{
        {"https://login.example/keys", "login.example", "443", "/keys"},
        {"HTTPS://login.example:8443", "login.example", "8443", "/"},
        {"https://login.example?tenant=a#part", "login.example", "443", "/?tenant=a"},
        {"https://127.0.0.1:9/a/b?c=d", "127.0.0.1", "9", "/a/b?c=d"},
        {"https://[::1]:9443/keys", "::1", "9443", "/keys"},
        {"http://login.example/keys", "", "", "not an https:// address"},
        {"login.example/keys", "", "", "not an https:// address"},
        {"https://user:secret@login.example/keys", "", "", "user name or password in the address"},
        {"https:///keys", "", "", "no host"},
        {"https://login.example:0/", "", "", "bad port"},
        {"https://login.example:65536/", "", "", "bad port"},
        {"https://login.example:/", "", "", "bad port"},
        {"https://[::1/keys", "", "", "unclosed \"[\" in the host"},
        {"https://login example/keys", "", "", "blank or control character in the address"},
        {"https://login.example/k\r\nX: y", "", "", "blank or control character in the address"},
        {"https://login%2eexample/", "", "", "bad host"},
    };
    for (const auto& c : cases) {
        if (c.host.empty()) {
            try {
                parseHttpsAddress(c.text);
                ADD_FAILURE() << c.text << " accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), c.target) << c.text;
            }
        } else {
            EXPECT_EQ(parsed(parseHttpsAddress(c.text)),
                      (std::vector<std::string>{c.host, c.port, c.target}))
                << c.text;
        }
    }
}

TEST(HttpsAddress, ProxyAddresses) {
    EXPECT_EQ(parsed(parseProxyAddress("http://proxy.plant:3128/")),
              (std::vector<std::string>{"proxy.plant", "3128", ""}));
    const std::vector<std::pair<std::string, std::string>> refused{
        {"https://proxy.plant:3128", "not an http://host:port address"},
        {"http://proxy.plant", "bad port"},
        {"http://proxy.plant:3128/path", "a path in the address"},
        {"http://user:pw@proxy.plant:3128", "user name or password in the address"},
    };
    for (const auto& [text, reason] : refused) {
        try {
            parseProxyAddress(text);
            ADD_FAILURE() << text << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), reason) << text;
        }
    }
}

TEST(HttpsAddress, RedirectTargets) {
    const HttpsAddress from = parseHttpsAddress("https://login.example:8443/keys");
    const HttpsAddress path = redirectTarget(from, "/v2/keys#x");
    EXPECT_EQ(parsed(path), (std::vector<std::string>{"login.example", "8443", "/v2/keys"}));
    EXPECT_EQ(path.text, "https://login.example:8443/v2/keys");
    EXPECT_EQ(parsed(redirectTarget(from, "https://cdn.example/keys")),
              (std::vector<std::string>{"cdn.example", "443", "/keys"}));
    for (const std::string location : {"http://cdn.example/keys", "keys", "//cdn.example/keys"}) {
        EXPECT_THROW(redirectTarget(from, location), std::runtime_error) << location;
    }
}

} // namespace
} // namespace korvane::plugins::webService::test
