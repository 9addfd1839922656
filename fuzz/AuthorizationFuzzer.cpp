// Runs the Authorization header check of a request with a configured JWT provider on any header
// list. Input: one header a line, "Name: value". A request is accepted or refused with an
// AuthenticationError that carries the provider's challenge; nothing else may leave the check,
// since the dispatcher would answer it as the server's own failure.
#include "auth/AuthenticationError.hpp"
#include "auth/JwtAuthenticationProvider.hpp"
#include "http/Dispatch.hpp"
#include "libhttp/HttpsKit.hpp"
#include "requestWith.hpp"

#include <korvane/utils/io/memory_input_stream.hpp>
#include <korvane/utils/json/decoder.hpp>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace decoder = korvane::utils::json::decoder;
using korvane::plugins::webService::AuthenticationError;
using korvane::plugins::webService::JwtAuthenticationProvider;
using korvane::plugins::webService::test::Headers;
using korvane::plugins::webService::test::requestWith;

constexpr std::string_view kChallenge =
    R"(WWW-Authenticate: Bearer realm="plant-north" scope="read write")";

// 2027-01-15, so that seed tokens can lie on either side of their lifetime claims.
std::int64_t fixedSecond() {
    return 1'800'000'000;
}

std::unique_ptr<JwtAuthenticationProvider> makeProvider() {
    const std::string settings = std::string(R"({"realm": "plant-north", "scope": ["read", "write"],
        "issuer": "https://tokens.example", "audience": "plant-service",
        "claims": {"roles": ["operator", "engineer"], "group": ["plant"]},
        "verification": {"@RS256": {"keyFile": ")") +
                                 KORVANE_FUZZ_KEY_FILE + "\"}}}";
    korvane::utils::io::MemoryInputStream<char> stream(settings.data(),
                                                       settings.data() + settings.size());
    decoder::Document document(stream);
    auto provider = std::make_unique<JwtAuthenticationProvider>(fixedSecond);
    provider->loadConfig(document.readAsObject());
    provider->prepare();
    return provider;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::unique_ptr<JwtAuthenticationProvider> provider = makeProvider();

    // Names and values as the kit hands them over: C strings, so each ends at a NUL.
    Headers headers;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty() && headers.size() < 64) {
        const std::string_view line = input.substr(0, input.find('\n'));
        input.remove_prefix(std::min(input.size(), line.size() + 1));
        const std::size_t colon = line.find(':');
        std::string_view value = colon == line.npos ? std::string_view() : line.substr(colon + 1);
        if (value.starts_with(' ')) {
            value.remove_prefix(1);
        }
        headers.emplace_back(line.substr(0, colon), value);
    }
    const auto request = requestWith(headers);

    try {
        korvane::plugins::webService::checkRequestAuthorization(*provider, request);
        // Accepted: then there was exactly one Authorization header (named in any letter case),
        // in the Bearer form (the scheme word in any letter case).
        const auto lowered = [](std::string_view text) {
            std::string lower(text);
            for (char& c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            return lower;
        };
        int authorizations = 0;
        for (const auto& [name, value] : headers) {
            if (lowered(name) == "authorization") {
                ++authorizations;
                if (!lowered(value).starts_with("bearer ")) {
                    std::abort();
                }
            }
        }
        if (authorizations != 1) {
            std::abort();
        }
    } catch (const AuthenticationError& error) {
        if (!error.challenge.starts_with(kChallenge)) {
            std::abort();
        }
    }
    return 0;
}
