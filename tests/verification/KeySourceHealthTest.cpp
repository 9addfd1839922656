#include "verification/KeySourceHealth.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace korvane::plugins::webService::test {
namespace {

// Every kind of failure the key set fetcher names (HttpsFetch, RemoteKeySet) is counted under a
// kind of its own, not as "other".
TEST(KeySourceHealth, EveryFetchFailureKindHasItsOwnLabel) {
    const std::pair<std::string_view, std::string_view> kinds[] = {
        {"DNS", "dns"},
        {"TCP", "tcp"},
        {"proxy", "proxy"},
        {"TLS", "tls"},
        {"timeout", "timeout"},
        {"HTTP status", "http_status"},
        {"HTTP", "http"},
        {"redirect", "redirect"},
        {"size", "size"},
        {"JSON", "json"},
        {"keys", "keys"},
        {"issuer", "issuer"},
        {"discovery", "discovery"},
    };
    for (const auto& [kind, label] : kinds) {
        EXPECT_EQ(KeySourceHealth::label(KeySourceHealth::failureOf(kind)), label) << kind;
    }
    EXPECT_EQ(KeySourceHealth::failureOf("something new"), KeySourceHealth::Failure::other);
}

} // namespace
} // namespace korvane::plugins::webService::test
