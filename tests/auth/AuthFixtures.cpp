/*
 * Supplies the auth tests with configured providers, signed tokens and outcomes they can compare.
 * Settings text goes through withKeyFile and the JSON decoder into a provider, while claims go
 * through signToken, whose private key belongs to the public key named in the settings. The two
 * error helpers turn a thrown exception into an optional, so that a test can look at a refusal and
 * an acceptance in the same way.
 */
#include "AuthFixtures.hpp"

#include <korvane/utils/io/file.hpp>
#include <korvane/utils/io/memory_input_stream.hpp>
#include <korvane/utils/json/decoder.hpp>

#include "auth/loadAuthenticationProvider.hpp"
#include "jwt/Builder.hpp"

namespace korvane::plugins::webService::test {

namespace decoder = utils::json::decoder;

namespace {

std::string dataPath(std::string_view name) {
    return std::string(KORVANE_TEST_DATA) + "/" + std::string(name);
}

} // namespace

std::string withKeyFile(std::string json) {
    const std::string path = dataPath("rs256-public.pem");
    // The 4 is the length of "$KEY". The search goes on from the place just replaced, since the
    // text before it holds no further marker.
    for (auto at = json.find("$KEY"); at != std::string::npos; at = json.find("$KEY", at)) {
        json.replace(at, 4, path);
    }
    return json;
}

std::optional<ConfigError> authenticationConfigError(const std::string& json) {
    utils::io::MemoryInputStream<char> stream(json.data(), json.data() + json.size(), "config");
    decoder::Document document(stream);
    try {
        auto value = document.read();
        loadAuthenticationProvider(value);
    } catch (const decoder::Exception& error) {
        return ConfigError{std::string(error.message()), error.location().line};
    } catch (const std::exception& error) {
        return ConfigError{error.what(), 0};
    }
    return std::nullopt;
}

std::unique_ptr<JwtAuthenticationProvider>
preparedProvider(const std::string& settings, JwtAuthenticationProvider::Clock clock) {
    const std::string json = withKeyFile(settings);
    utils::io::MemoryInputStream<char> stream(json.data(), json.data() + json.size(), "config");
    decoder::Document document(stream);
    auto provider = std::make_unique<JwtAuthenticationProvider>(clock);
    provider->loadConfig(document.readAsObject());
    provider->prepare();
    return provider;
}

picojson::object validClaims() {
    return {{"iss", picojson::value(std::string(kIssuer))},
            {"aud", picojson::value(std::string(kAudience))}};
}

std::string signToken(const picojson::object& claims) {
    // A local static reads the key once, on the first call, so signToken also works while another
    // file's globals are being initialised.
    static const auto signer = jwt::algorithm::make_signer(
        "RS256", utils::io::File(dataPath("rs256-private.pem"), utils::io::File::kRead).readAll());
    auto builder = jwt::create();
    builder.set_type("JWT");
    for (const auto& [name, value] : claims) {
        builder.set_payload_claim(name, value);
    }
    return builder.sign(*signer);
}

std::optional<AuthenticationError> refusal(const AbstractAuthenticationProvider& provider,
                                           std::string_view credentials) {
    try {
        provider.authenticate(credentials);
    } catch (const AuthenticationError& error) {
        // Other exception types pass through and fail the test.
        return error;
    }
    return std::nullopt;
}

} // namespace korvane::plugins::webService::test
