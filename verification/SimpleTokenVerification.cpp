#include "verification/SimpleTokenVerification.hpp"

#include <stdexcept>
#include <utility>

#include <korvane/config/unknown_parameter_error.hpp>

#include "platform/Paths.hpp"
#include "verification/ConfiguredFilePath.hpp"
#include "verification/KeyStrength.hpp"

namespace korvane::plugins::webService {

namespace decoder = utils::json::decoder;

// The builder is only stored here and first runs in prepare, once keyFile is set. The algorithm
// entry is kept by reference and must outlive this object.
SimpleTokenVerification::SimpleTokenVerification(const jwt::algorithm::algorithm_entry& algorithm)
    : algorithm(algorithm),
      keys("key file", [this](const std::string& text) { return build(text); }) {}

void SimpleTokenVerification::loadConfig(const decoder::Object& settings) {
    static constexpr FilePathMessages kMessages{
        "empty key file path in web service server authentication",
        "key file path must be an absolute path", "key file"};
    for (auto& member : settings) {
        if (member.name == "keyFile") {
            keyFile = readConfiguredFilePath(member.value, kMessages);
        } else {
            config::throwUnknownParameterError(member.name);
        }
    }
    if (keyFile.empty()) {
        decoder::throwWithLocation(
            settings.location(),
            std::runtime_error("missing key file path in web service server authentication"));
    }
}

void SimpleTokenVerification::prepare() {
    keys.load(keyFile);
}

KeyTable SimpleTokenVerification::build(const std::string& keyText) const {
    KeyTable table;
    TokenVerifier verifier;
    verifier.allow_algorithm(algorithm.verifier(keyText));
    table.verifiers.emplace(std::string(), std::move(verifier));
    if (const auto bits = rsaKeyBits(keyText); bits && *bits < kMinimumRsaBits) {
        table.warnings.push_back(
            shortRsaKeyWarning("key file \"" + utf8Text(keyFile) + "\"", *bits));
    }
    return table;
}

void SimpleTokenVerification::verify(const DecodedToken& token) const {
    const std::shared_ptr<const KeyTable> table = keys.current();
    verifyAgainst(
        *table, token,
        [&table]() -> const TokenVerifier& { return table->verifiers.begin()->second; },
        keys.health());
}

void SimpleTokenVerification::startWatching(LogLine log) {
    keys.startWatching(std::move(log));
}

void SimpleTokenVerification::stopWatching() {
    keys.stopWatching();
}

} // namespace korvane::plugins::webService
