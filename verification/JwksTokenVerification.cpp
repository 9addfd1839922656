#include "verification/JwksTokenVerification.hpp"

#include <stdexcept>
#include <string_view>

#include <korvane/config/unknown_parameter_error.hpp>
#include <korvane/utils/io/file.hpp>

#include "jwt/Jwks.hpp"
#include "jwt/Keys.hpp"
#include "platform/Paths.hpp"
#include "verification/ConfiguredFilePath.hpp"
#include "verification/VerificationOutcome.hpp"
#include "verification/verifierFactories.hpp"

namespace korvane::plugins::webService {

namespace decoder = utils::json::decoder;

namespace {

bool isHmac(std::string_view alg) {
    return alg == "HS256" || alg == "HS384" || alg == "HS512";
}

} // namespace

void JwksTokenVerification::loadConfig(const decoder::Object& settings) {
    static constexpr FilePathMessages kMessages{
        "empty JWKS file path in web service server authentication",
        "JKWS file path must be an absolute path", "JKWS file"};
    for (auto& member : settings) {
        if (member.name == "jwksFile") {
            jwksFile = readConfiguredFilePath(member.value, kMessages);
        } else {
            config::throwUnknownParameterError(member.name);
        }
    }
    if (jwksFile.empty()) {
        decoder::throwWithLocation(
            settings.location(),
            std::runtime_error("missing JWKS file path in web service server authentication"));
    }
}

void JwksTokenVerification::prepare() {
    try {
        const std::string text = utils::io::File(jwksFile, utils::io::File::kRead).readAll();
        for (const auto& key : jwt::parse_jwks<jwt::traits::kazuho_picojson>(text)) {
            if (key.has_use() && key.get_use() != "sig") {
                continue;
            }
            const std::string& alg = key.get_algorithm();
            const TokenVerifierFactory* factory = findVerifierFactory(alg);
            if (factory == nullptr || isHmac(alg)) {
                continue;
            }
            TokenVerifier verifier = factory->createVerifier(
                jwt::helper::convert_base64_der_to_pem(key.get_x5c_key_value()));
            verifiers.try_emplace(key.get_key_id(), std::move(verifier));
        }
    } catch (const std::exception& e) {
        throw std::runtime_error("error parsing JWKS file \"" + utf8Text(jwksFile) +
                                 "\": " + e.what());
    }
}

void JwksTokenVerification::verify(const DecodedToken& token) const {
    const auto it = verifiers.find(token.get_key_id());
    if (it == verifiers.end()) {
        throw std::runtime_error("unknown key ID in token for the Web Service Server");
    }
    std::error_code result;
    it->second.verify(token, result);
    applyVerificationOutcome(result);
}

} // namespace korvane::plugins::webService
