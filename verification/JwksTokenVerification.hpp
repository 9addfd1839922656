// Verification with the keys of a JSON Web Key Set, chosen by the token's "kid". The set is
// used as identity providers publish it: read from a file, where a new set written to the file
// takes effect while the Server runs (WatchedKeyFile), or fetched from the provider's address,
// directly or through its discovery document, and refreshed while the Server runs
// (RemoteKeySet). Exactly one of the three sources:
//
//     "verification": { "@JWKS": { "jwksFile": "/etc/korvane/issuer-keys.json" } }
//     "verification": { "@JWKS": { "jwksUri": "https://login.example/keys",
//                                  "trustedCertificates": "/etc/korvane/login-ca.pem",
//                                  "httpsProxy": "http://proxy.plant:3128" } }
//     "verification": { "@JWKS": { "openidConfigurationUri":
//                                  "https://login.example/.well-known/openid-configuration" } }
//
// A key is used when its "use" is absent or "sig" and it is a public signing key: its public
// key comes from its first "x5c" certificate, or else from its members ("n"/"e", "crv"/"x"/"y",
// "crv"/"x"). With "alg" it verifies tokens of that algorithm ("EdDSA" with its own curve);
// without, tokens of every algorithm that fits its key (RSA: RS*, PS*; EC: the ES* of its
// curve; OKP: EdDSA). Shared secrets ("kty" "oct", HMAC "alg") are never used: a published set
// is public. Keys of an unknown "alg", or without "alg" of a type no algorithm fits, are
// skipped. A used key with missing or unusable members makes the whole set fail, naming the
// key; so does a set with no usable key. The first key of a "kid" wins.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "verification/AbstractTokenVerification.hpp"
#include "verification/RemoteKeySet.hpp"
#include "verification/WatchedKeyFile.hpp"

namespace korvane::plugins::webService {

class JwksTokenVerification final : public AbstractTokenVerification {
public:
    // `timing` is when a fetched set is fetched again; tests shorten it.
    explicit JwksTokenVerification(RefreshTiming timing = {});

    void loadConfig(const utils::json::decoder::Object& settings) override;
    void expectIssuer(const std::string& issuer) override;
    void prepare() override;
    void verify(const DecodedToken& token) const override;
    void startWatching(LogLine log) override;
    void stopWatching() override;
    const KeySourceHealth& health() const override;

private:
    KeyTable build(const std::string& text) const;

    std::shared_ptr<const KeyTable> currentKeys() const;

    std::filesystem::path jwksFile;
    // The source of a fetched key set, when the set is fetched.
    std::optional<RemoteKeySet::Source> remoteSource;
    // The file or address, as log lines name the set.
    std::string setName;
    const RefreshTiming timing;
    // Last, so that the watcher and the fetching stop before the rest goes.
    WatchedKeyFile keys;
    std::unique_ptr<RemoteKeySet> remote;
};

} // namespace korvane::plugins::webService
