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
#include "text/LogText.hpp"
#include "verification/ConfiguredFilePath.hpp"
#include "verification/KeyStrength.hpp"
#include "verification/VerificationOutcome.hpp"

namespace korvane::plugins::webService {

namespace decoder = utils::json::decoder;

namespace {

using Jwk = jwt::jwk;
using jwt::algorithm::algorithm_entry;
using jwt::algorithm::key_family;
using korvane::text::quotedForLog;

// A member's text; none when it is missing or no text.
std::optional<std::string> textOf(const Jwk& key, const char* name) {
    if (!key.has_member(name)) {
        return std::nullopt;
    }
    try {
        return key.get_string(name);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// Whether the key's members name a key type and curve that no algorithm here can verify with,
// so that a key without "alg" is skipped rather than refused. Members of the wrong type are
// left to get_public_key, which names them.
bool unknownKeyType(const Jwk& key) {
    if (key.has_member("x5c") || !key.has_member("kty")) {
        return false;
    }
    const auto type = textOf(key, "kty");
    if (!type || *type == "RSA") {
        return false;
    }
    const auto curve = textOf(key, "crv");
    const auto unknownCurve = [&curve](key_family family) {
        return curve && jwt::algorithm::find_jwk_curve(family, *curve) == nullptr;
    };
    if (*type == "EC") {
        return unknownCurve(key_family::ecdsa);
    }
    if (*type == "OKP") {
        return unknownCurve(key_family::eddsa);
    }
    return true;
}

// Whether a key names an algorithm that is never used from a key set: unknown ones (an "alg"
// that is no text included) and shared secrets.
bool skippedAlgorithm(const Jwk& key) {
    if (!key.has_member("alg")) {
        return false;
    }
    const auto alg = textOf(key, "alg");
    if (alg == "EdDSA") {
        return false;
    }
    const algorithm_entry* entry = alg ? jwt::algorithm::find_algorithm(*alg) : nullptr;
    return entry == nullptr || entry->family == key_family::hmac;
}

// Whether a key is left out of the set whatever its other members hold: it is not for
// signatures ("use" other than "sig", or no text), is a shared secret, or names an algorithm,
// key type or curve that is not used here. Judged before any other member, so that such a key
// never makes the set fail.
bool skippedKey(const Jwk& key) {
    return (key.has_use() && textOf(key, "use") != "sig") || textOf(key, "kty") == "oct" ||
           skippedAlgorithm(key) || (!key.has_member("alg") && unknownKeyType(key));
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
        if (entry->name == alg || (alg == "EdDSA" && entry->alg() == alg)) {
            return {entry};
        }
    }
    throw std::runtime_error("\"alg\" " + quotedForLog(alg) + " does not fit the key");
}

// `located` can be a value, an object or a member name: whatever has a location() to point the
// error at.
template <class Located>
[[noreturn]] void fail(const Located& located, const std::string& message) {
    decoder::throwWithLocation(located.location(), std::runtime_error(message));
}

// Reads an address with `parse`; `what` names it in the error.
HttpsAddress address(const decoder::Value& value, const std::string& what,
                     HttpsAddress (*parse)(std::string_view)) {
    // Read outside the try, so that a value that is no string keeps the decoder's own error.
    const auto text = value.asString<std::string>();
    try {
        return parse(text);
    } catch (const std::runtime_error& e) {
        fail(value,
             "bad " + what + " \"" + text + "\" in web service server authentication: " + e.what());
    }
}

} // namespace

JwksTokenVerification::JwksTokenVerification(RefreshTiming timing)
    : timing(timing), keys("key set", [this](const std::string& text) { return build(text); }) {}

void JwksTokenVerification::loadConfig(const decoder::Object& settings) {
    static constexpr FilePathMessages kSetFile{
        "empty JWKS file path in web service server authentication",
        "JKWS file path must be an absolute path", "JKWS file"};
    static constexpr FilePathMessages kCertificates{
        "empty trusted certificates file path in web service server authentication",
        "trusted certificates file path must be an absolute path", "trusted certificates file"};
    int sources = 0;
    std::optional<HttpsAddress> setAddress;
    bool discovery = false;
    FetchSettings fetch;
    std::optional<decoder::Name> fetchOnly;
    for (auto& member : settings) {
        if (member.name == "jwksFile") {
            jwksFile = readConfiguredFilePath(member.value, kSetFile);
            ++sources;
        } else if (member.name == "jwksUri" || member.name == "openidConfigurationUri") {
            discovery = member.name == "openidConfigurationUri";
            setAddress =
                address(member.value, discovery ? "OpenID configuration address" : "JWKS address",
                        parseHttpsAddress);
            ++sources;
        } else if (member.name == "trustedCertificates") {
            const std::filesystem::path file = readConfiguredFilePath(member.value, kCertificates);
            try {
                fetch.tls = makeTlsContext(file);
            } catch (const std::runtime_error& e) {
                fail(member.value, "trusted certificates file \"" + utf8Text(file) +
                                       "\" of web service server authentication: " + e.what());
            }
            fetchOnly = member.name;
        } else if (member.name == "httpsProxy") {
            fetch.proxy = address(member.value, "proxy address", parseProxyAddress);
            fetchOnly = member.name;
        } else {
            config::throwUnknownParameterError(member.name);
        }
    }
    if (sources == 0) {
        fail(settings, "missing JWKS file path in web service server authentication");
    }
    if (sources > 1) {
        fail(settings, "more than one of \"jwksFile\", \"jwksUri\" and "
                       "\"openidConfigurationUri\" in web service server authentication");
    }
    if (!setAddress) {
        if (fetchOnly) {
            fail(*fetchOnly, "\"" + fetchOnly->str() +
                                 "\" without \"jwksUri\" or \"openidConfigurationUri\" in web "
                                 "service server authentication");
        }
        setName = utf8Text(jwksFile);
        return;
    }
    if (!fetch.tls) {
        fetch.tls = makeTlsContext({});
    }
    setName = setAddress->text;
    remoteSource = RemoteKeySet::Source{
        .address = *std::move(setAddress), .discovery = discovery, .fetch = std::move(fetch)};
}

// Takes effect only after loadConfig has set a remote source, and belongs before prepare, which
// hands that source on. With a key file it does nothing.
void JwksTokenVerification::expectIssuer(const std::string& issuer) {
    if (remoteSource) {
        remoteSource->issuer = issuer;
    }
}

void JwksTokenVerification::prepare() {
    if (remoteSource) {
        remote = std::make_unique<RemoteKeySet>(
            *remoteSource, [this](const std::string& text) { return build(text); }, timing);
        return;
    }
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
    for (const Jwk& key : jwt::parse_jwks(text)) {
        ++position;
        if (skippedKey(key)) {
            continue;
        }
        // Keys are named by their "kid" where it is a text, else by their place in the set.
        const std::optional<std::string> kidText = textOf(key, "kid");
        const std::string name =
            kidText ? "key " + quotedForLog(*kidText) : "key " + std::to_string(position);
        try {
            const std::string& kid = key.get_string("kid");
            const jwt::helper::evp_pkey_handle publicKey = key.get_public_key();
            const std::vector<const algorithm_entry*> algorithms =
                algorithmsOf(key, publicKey.get());
            if (algorithms.empty()) {
                continue;
            }
            const std::string pem = jwt::helper::public_key_to_pem(publicKey.get());
            TokenVerifier verifier;
            for (const algorithm_entry* algorithm : algorithms) {
                verifier.allow_algorithm(algorithm->verifier(pem));
            }
            if (const auto bits = rsaKeyBits(publicKey.get()); bits && *bits < kMinimumRsaBits) {
                table.warnings.push_back(
                    shortRsaKeyWarning(name + " of key set \"" + setName + "\"", *bits));
            }
            if (table.verifiers.try_emplace(kid, std::move(verifier)).second) {
                table.inUse +=
                    (table.inUse.empty() ? "key IDs in use: " : ", ") + quotedForLog(kid);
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

// `remote` exists only after prepare has run with a remote source; until then, and with a key
// file, the answer comes from `keys`. The result may be null.
std::shared_ptr<const KeyTable> JwksTokenVerification::currentKeys() const {
    return remote ? remote->current() : keys.current();
}

void JwksTokenVerification::verify(const DecodedToken& token) const {
    const std::shared_ptr<const KeyTable> table = currentKeys();
    if (!table) {
        if (remote) {
            remote->keysMissing();
        }
        throw KeysNotAvailable("the identity provider's keys have not arrived yet");
    }
    verifyAgainst(
        *table, token,
        [&]() -> const TokenVerifier& {
            const auto it = table->verifiers.find(keyIdOf(token));
            if (it == table->verifiers.end()) {
                if (remote) {
                    remote->requestFetch();
                }
                throw UnknownKeyId("unknown key ID in token for the Web Service Server");
            }
            return it->second;
        },
        health());
}

// Call after prepare: before it `remote` is not set, and the file watch would be started even for
// a remote source.
void JwksTokenVerification::startWatching(LogLine log) {
    if (remote) {
        remote->start(std::move(log));
    } else {
        keys.startWatching(std::move(log));
    }
}

const KeySourceHealth& JwksTokenVerification::health() const {
    return remote ? remote->health() : keys.health();
}

void JwksTokenVerification::stopWatching() {
    if (remote) {
        remote->stop();
    }
    // Runs in both cases, also when only the remote set was started.
    keys.stopWatching();
}

} // namespace korvane::plugins::webService
