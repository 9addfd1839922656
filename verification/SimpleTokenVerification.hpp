// Verification with one key file for one configured algorithm: a PEM public key or
// certificate, or for HMAC the shared secret (every byte of the file). A new key written to
// the file takes effect while the Server runs (WatchedKeyFile).
//
//     "verification": { "@RS256": { "keyFile": "/etc/korvane/issuer.pem" } }
#pragma once

#include <filesystem>

#include "jwt/Algorithms.hpp"
#include "verification/AbstractTokenVerification.hpp"
#include "verification/WatchedKeyFile.hpp"

namespace korvane::plugins::webService {

class SimpleTokenVerification final : public AbstractTokenVerification {
public:
    // `algorithm` is the configured entry of the algorithm table.
    explicit SimpleTokenVerification(const jwt::algorithm::algorithm_entry& algorithm);

    void loadConfig(const utils::json::decoder::Object& settings) override;
    void prepare() override;
    void verify(const DecodedToken& token) const override;
    void startWatching(LogLine log) override;
    void stopWatching() override;
    const KeySourceHealth& health() const override { return keys.health(); }

private:
    KeyTable build(const std::string& keyText) const;

    std::filesystem::path keyFile;
    const jwt::algorithm::algorithm_entry& algorithm;
    // Last, so that the watcher stops before the rest goes.
    WatchedKeyFile keys;
};

} // namespace korvane::plugins::webService
