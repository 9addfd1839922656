// Verification with one key file for one configured algorithm: a PEM public key or
// certificate, or for HMAC the shared secret (every byte of the file).
//
//     "verification": { "@RS256": { "keyFile": "/etc/korvane/issuer.pem" } }
#pragma once

#include <filesystem>
#include <optional>

#include "verification/AbstractTokenVerification.hpp"
#include "verification/TokenVerifierFactory.hpp"

namespace korvane::plugins::webService {

class SimpleTokenVerification final : public AbstractTokenVerification {
public:
    explicit SimpleTokenVerification(const TokenVerifierFactory* factory) : factory(factory) {}

    void loadConfig(const utils::json::decoder::Object& settings) override;
    void prepare() override;
    void verify(const DecodedToken& token) const override;

private:
    std::filesystem::path keyFile;
    const TokenVerifierFactory* const factory;
    std::optional<TokenVerifier> verifier;
};

} // namespace korvane::plugins::webService
