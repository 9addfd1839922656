#pragma once

#include "auth/AbstractAuthenticationProvider.hpp"
#include "server/Server.hpp"

#include <korvane/config/resolver.hpp>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace korvane::plugins::webService::test {

// A configuration error's message without its place, and the line of that place (0: none).
struct ConfigError {
    std::string message;
    std::uint32_t line = 0;

    friend bool operator==(const ConfigError&, const ConfigError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const ConfigError& error) {
        return out << "line " << error.line << ": " << error.message;
    }
};

// An "authentication" value that loads (HS256 with the secret file of the test data).
std::string validAuthentication();

// Runs Server::loadConfig on JSON text, with the host's fallback handler; the error it raised,
// or nothing. References stay submitted to resolver.
std::optional<ConfigError> loadConfig(Server& server, korvane::config::Resolver& resolver,
                                      std::string_view json);

// Lets every request through unless told to hold it: then authenticate waits inside until
// release(), so a test can have requests in flight at a moment of its choice.
class GateProvider : public AbstractAuthenticationProvider {
public:
    void loadConfig(const korvane::utils::json::decoder::Object&) override {}
    void prepare() override { buildChallengeHeader({}); }
    std::string_view scheme() const override { return "Bearer"; }
    Principal authenticate(std::string_view credentials) const override;

    void hold();
    // Waits until a request is held inside authenticate; false if none came within a minute.
    bool waitUntilHolding() const;
    void release();
    // How many requests have left authenticate.
    int passed() const;

private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool holding = false;
    mutable bool held = false;
    mutable int passedCount = 0;
};

} // namespace korvane::plugins::webService::test
