#pragma once

#include "auth/AbstractAuthenticationProvider.hpp"
#include "auth/AuthenticationError.hpp"

#include <string_view>

namespace korvane::plugins::webService::test {

// Passes the token "good" and refuses every other with its challenge, as a token check would.
class TokenProvider : public AbstractAuthenticationProvider {
public:
    void loadConfig(const korvane::utils::json::decoder::Object&) override {}
    void prepare() override { buildChallengeHeader({}); }
    std::string_view scheme() const override { return "Bearer"; }
    Principal authenticate(std::string_view credentials) const override {
        ++checks;
        if (credentials != "good")
            throw AuthenticationError(AuthenticationError::Kind::unauthorized,
                                      AuthenticationError::Reason::signature, "invalid signature",
                                      challenge("invalid_token", "invalid signature"));
        return {};
    }

    // How many tokens it has judged.
    mutable int checks = 0;
};

} // namespace korvane::plugins::webService::test
