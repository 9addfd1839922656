#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <picojson.h>

#include "auth/AuthenticationError.hpp"
#include "auth/JwtAuthenticationProvider.hpp"

namespace korvane::plugins::webService::test {

// The "@JWT" settings most tests start from; "$KEY" stands for the public key file's path.
inline constexpr std::string_view kIssuer = "https://tokens.example";
inline constexpr std::string_view kAudience = "plant-service";

// Replaces every "$KEY" with the absolute path of the test's RS256 public key.
std::string withKeyFile(std::string json);

// A configuration error's message without its place, and the line of that place (0: none).
struct ConfigError {
    std::string message;
    std::uint32_t line = 0;
};

// Runs loadAuthenticationProvider on JSON text; the error it raised, or nothing.
std::optional<ConfigError> authenticationConfigError(const std::string& json);

// A provider configured from "@JWT" settings (JSON text, "$KEY" replaced) and prepared.
std::unique_ptr<JwtAuthenticationProvider>
preparedProvider(const std::string& settings,
                 JwtAuthenticationProvider::Clock clock = JwtAuthenticationProvider::currentSecond);

// Payload claims with the configured issuer and audience.
picojson::object validClaims();

// A token with these payload claims, signed with the test's RS256 private key.
std::string signToken(const picojson::object& claims);

// The refusal authenticate threw, or nothing when it accepted the credentials.
std::optional<AuthenticationError> refusal(const AbstractAuthenticationProvider& provider,
                                           std::string_view credentials);

} // namespace korvane::plugins::webService::test
