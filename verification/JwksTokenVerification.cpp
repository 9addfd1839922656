#include "verification/JwksTokenVerification.hpp"

#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <korvane/config/unknown_parameter_error.hpp>

#include "jwt/Algorithms.hpp"
#include "jwt/Jwks.hpp"
#include "jwt/Keys.hpp"
#include "platform/Paths.hpp"
#include "verification/ConfiguredFilePath.hpp"
#include "verification/KeyStrength.hpp"
#include "verification/VerificationOutcome.hpp"
#include "verification/verifierFactories.hpp"

namespace korvane::plugins::webService {

namespace decoder = utils::json::decoder;

namespace {

using Jwk = jwt::jwk<jwt::traits::kazuho_picojson>;
using jwt::algorithm::algorithm_entry;
using jwt::algorithm::key_family;

// Whether the key's members name a key type and curve that no algorithm here can verify with,
// so that a key without "alg" is skipped rather than refused. Members of the wrong type are
// left to get_public_key, which names them.
bool unknownKeyType(const Jwk& key) {
    if (key.has_member("x5c") || !key.has_member("kty")) {
        return false;
    }
    const auto text = [&key](const char* name) -> std::optional<std::string> {
        try {
            return key.get_string(name);
        } catch (const std::runtime_error&) {
            return std::nullopt;
        }
    };
    const auto type = text("kty");
    if (!type || *type == "RSA") {
        return false;
    }
    const auto curve = text("crv");
    if (*type == "EC") {
        return curve && *curve != "P-256" && *curve != "P-384" && *curve != "P-521" &&
               *curve != "secp256k1";
    }
    if (*type == "OKP") {
        return curve && *curve != "Ed25519" && *curve != "Ed448";
    }
    return true;
}

// The algorithms a key verifies: the one its "alg" names, or every one that fits its key.
// Empty when the key is not to be used.
std::vector<const algorithm_entry*> algorithmsOf(const Jwk& key, EVP_PKEY* publicKey) {
    std::vector<const algorithm_entry*> fitting = jwt::algorithm::algorithms_for_key(publicKey);
    if (!key.has_member("alg")) {
        return fitting;
    }
    const std::string& alg = key.get_string("alg");
    for (const algorithm_entry* entry : fitting) {
        // "EdDSA" is the "alg" of both Edwards curves; the key says which.
        if (entry->name == alg || (alg == "EdDSA" && entry->alg == alg)) {
            return {entry};
        }
    }
    throw std::runtime_error("\"alg\" \"" + alg + "\" does not fit the key");
}

// Whether a key names an algorithm that is never used from a key set: unknown ones and shared
// secrets.
bool skippedAlgorithm(const Jwk& key) {
    if (!key.has_member("alg")) {
        return false;
    }
    const std::string& alg = key.get_string("alg");
    if (alg == "EdDSA") {
        return false;
    }
    const algorithm_entry* entry = jwt::algorithm::find_algorithm(alg);
    return entry == nullptr || entry->family == key_family::hmac;
}

bool isSecret(const Jwk& key) {
    try {
        return key.has_member("kty") && key.get_string("kty") == "oct";
    } catch (const std::runtime_error&) {
        return false;
    }
}

} // namespace

JwksTokenVerification::JwksTokenVerification()
    : keys("key set", [this](const std::string& text) { return build(text); }) {}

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
        keys.load(jwksFile);
    } catch (const std::exception& e) {
        throw std::runtime_error("error parsing JWKS file \"" + utf8Text(jwksFile) +
                                 "\": " + e.what());
    }
}

KeyTable JwksTokenVerification::build(const std::string& text) const {
    KeyTable table;
    std::size_t position = 0;
    for (const Jwk& key : jwt::parse_jwks<jwt::traits::kazuho_picojson>(text)) {
        ++position;
        // Keys are named by their "kid" where they have one, else by their place in the set.
        std::string name = "key " + std::to_string(position);
        try {
            if (key.has_member("kid")) {
                name = "key \"" + key.get_string("kid") + "\"";
            }
            if ((key.has_use() && key.get_string("use") != "sig") || isSecret(key) ||
                skippedAlgorithm(key) || (!key.has_member("alg") && unknownKeyType(key))) {
                continue;
            }
            const std::string& kid = key.get_string("kid");
            const jwt::helper::evp_pkey_handle publicKey = key.get_public_key();
            const std::vector<const algorithm_entry*> algorithms =
                algorithmsOf(key, publicKey.get());
            if (algorithms.empty()) {
                continue;
            }
            const std::string pem = jwt::helper::public_key_to_pem(publicKey.get());
            TokenVerifier verifier =
                findVerifierFactory(algorithms.front()->name)->createVerifier(pem);
            for (std::size_t i = 1; i < algorithms.size(); ++i) {
                findVerifierFactory(algorithms[i]->name)->allowIn(verifier, pem);
            }
            if (const auto bits = rsaKeyBits(publicKey.get()); bits && *bits < kMinimumRsaBits) {
                table.warnings.push_back(
                    shortRsaKeyWarning(name + " of key set \"" + jwksFile.string() + "\"", *bits));
            }
            if (table.verifiers.try_emplace(kid, std::move(verifier)).second) {
                table.inUse += (table.inUse.empty() ? "key IDs in use: \"" : ", \"") + kid + "\"";
            }
        } catch (const std::exception& e) {
            throw std::runtime_error(name + ": " + e.what());
        }
    }
    if (table.verifiers.empty()) {
        throw std::runtime_error("no usable signing key in the set");
    }
    return table;
}

void JwksTokenVerification::verify(const DecodedToken& token) const {
    const std::shared_ptr<const KeyTable> table = keys.current();
    const auto it = table->verifiers.find(token.get_key_id());
    if (it == table->verifiers.end()) {
        throw std::runtime_error("unknown key ID in token for the Web Service Server");
    }
    std::error_code result;
    it->second.verify_signature(token, result);
    applyVerificationOutcome(result);
}

void JwksTokenVerification::startWatching(LogLine log) {
    keys.startWatching(std::move(log));
}

void JwksTokenVerification::stopWatching() {
    keys.stopWatching();
}

} // namespace korvane::plugins::webService
