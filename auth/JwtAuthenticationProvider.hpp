#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "auth/AbstractAuthenticationProvider.hpp"
#include "auth/AuthenticationError.hpp"
#include "auth/ClaimCondition.hpp"
#include "jwt/DecodedJwt.hpp"
#include "verification/AbstractTokenVerification.hpp"

namespace korvane::plugins::webService {

// Bearer JSON Web Tokens: a token passes when it decodes, lies within its lifetime, names the
// configured audience and issuer, carries a valid signature and satisfies one of the claim
// rules (if any are configured).
class JwtAuthenticationProvider final : public AbstractAuthenticationProvider {
public:
    using Token = jwt::decoded_jwt;
    // The current time in whole seconds since 1970 (UTC).
    using Clock = std::int64_t (*)();

    // The system's real-time clock, truncated to whole seconds.
    static std::int64_t currentSecond();

    // `clock` lets tests place the current second exactly on a lifetime boundary.
    explicit JwtAuthenticationProvider(Clock clock = currentSecond);
    ~JwtAuthenticationProvider() override;

    void loadConfig(const utils::json::decoder::Object& config) override;
    void prepare() override;
    void startWatching(LogLine log) override;
    void stopWatching() override;
    std::string_view scheme() const override;
    TokenNames tokenNames() const override { return {issuer, audience}; }
    const KeySourceHealth* keySource() const override { return &verification->health(); }
    Principal authenticate(std::string_view credentials) const override;
    // A token whose "cnf" claim names a certificate thumbprint ("x5t#S256") passes only over a
    // connection whose client certificate has it; with "requireBoundTokens", a token without one
    // does not pass at all.
    void checkBinding(const Principal& principal, std::string_view clientThumbprint) const override;

private:
    std::string challengeParameters() const;

    Token decodeToken(std::string_view credentials) const;
    void checkLifetime(const Token& token) const;
    void checkAudience(const Token& token) const;
    void checkIssuer(const Token& token) const;
    void verifySignature(const Token& token) const;
    void checkClaims(const Principal& principal) const;

    // Refusal of the token itself, with this provider's challenge.
    [[noreturn]] void refuse(AuthenticationError::Kind kind, AuthenticationError::Reason reason,
                             std::string_view message, std::string_view errorCode,
                             std::string_view errorMessage) const;
    // Refusal of a token whose signature did not pass, with the check's own words as its detail.
    [[noreturn]] void refuseSignature(AuthenticationError::Reason reason,
                                      std::string_view detail) const;

    std::string issuer;
    std::string audience;
    std::string scopes;
    ClaimCondition claims;
    bool requireBoundTokens = false;
    std::unique_ptr<AbstractTokenVerification> verification;
    Clock clock;
};

} // namespace korvane::plugins::webService
