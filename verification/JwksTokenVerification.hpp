// Verification with the keys of a JSON Web Key Set file, each taken from its X.509
// certificate ("x5c") and chosen by the token's "kid".
//
//     "verification": { "@JWKS": { "jwksFile": "/etc/korvane/issuer-keys.json" } }
//
// Keys whose "use" is not "sig", whose "alg" is no supported algorithm, or whose "alg" is an
// HMAC algorithm are skipped: a certificate is public, so it can never be an HMAC secret. The
// first key of a "kid" wins.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>

#include "verification/AbstractTokenVerification.hpp"
#include "verification/TokenVerifierFactory.hpp"

namespace korvane::plugins::webService {

class JwksTokenVerification final : public AbstractTokenVerification {
public:
    void loadConfig(const utils::json::decoder::Object& settings) override;
    void prepare() override;
    void verify(const DecodedToken& token) const override;

private:
    std::filesystem::path jwksFile;
    std::unordered_map<std::string, TokenVerifier> verifiers;
};

} // namespace korvane::plugins::webService
