// Cost of authenticating one request against the bare RS256 signature check it contains, and the
// memory of the cache of verified tokens under a flood of distinct ones.
//
// BareRs256Check: OpenSSL's verification of a token's signature with a key parsed beforehand.
// Authenticate: the provider's whole check of the same token on every request, as a client that
// keeps its token sends it (decoding, lifetime, audience, issuer, two claim rules; the signature
// only the first time, then from the cache). The ratio of the two is printed at the end.
// Then a flood: 100,000 distinct valid tokens (HS256, so that making them is quick), the resident
// memory after each 20,000: flat once the cache is full.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/BareRs256Check.hpp"
#include "common/RatioReporter.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <korvane/utils/io/file.hpp>
#include <korvane/utils/io/memory_input_stream.hpp>
#include <korvane/utils/json/decoder.hpp>

#include "auth/JwtAuthenticationProvider.hpp"
#include "jwt/Builder.hpp"
#include "jwt/DecodedJwt.hpp"

#include <unistd.h>

namespace {

using namespace korvane::plugins::webService;
using korvane::utils::io::File;

std::string dataFile(const char* name) {
    return File(std::string(AUTH_BENCH_DATA) + "/" + name, File::kRead).readAll();
}

// The thumbprint a bound token names, as a connection's client certificate gives it.
constexpr std::string_view kThumbprint = "gc1_2USVzx6IzKuhy9CxkiiYHZUMEr-0vn-rIFrDmd8";

// A token that passes every check, matching the second of the two claim rules; `bound`: with a
// "cnf" claim naming kThumbprint.
std::string makeToken(bool bound = false) {
    const auto signer = jwt::algorithm::make_signer("RS256", dataFile("rs256-private.pem"));
    picojson::object confirmation;
    confirmation["x5t#S256"] = picojson::value(std::string(kThumbprint));
    auto builder = jwt::create();
    if (bound) {
        builder.set_payload_claim("cnf", picojson::value(confirmation));
    }
    return builder.set_type("JWT")
        .set_payload_claim("iss", picojson::value(std::string("https://tokens.example")))
        .set_payload_claim("aud", picojson::value(std::string("plant-service")))
        .set_payload_claim("exp", picojson::value(std::int64_t{std::time(nullptr) + 86400}))
        .set_payload_claim("sub", picojson::value(std::string("operator-7")))
        .set_payload_claim(
            "roles", picojson::value(picojson::array{picojson::value(std::string("viewer")),
                                                     picojson::value(std::string("engineer"))}))
        .sign(*signer);
}

const std::string& token() {
    static const std::string text = makeToken();
    return text;
}

void BareRs256Check(benchmark::State& state) {
    korvane::bench::bareRs256Check(state, dataFile("rs256-public.pem"), token());
}
BENCHMARK(BareRs256Check);

// A prepared provider with two claim rules and the verification given as JSON.
std::unique_ptr<JwtAuthenticationProvider> preparedProvider(const std::string& verification) {
    const std::string settings =
        R"({"issuer": "https://tokens.example", "audience": "plant-service",
            "realm": "plant-north", "scope": ["read", "write"],
            "claims": {"site": ["north", "south"], "roles": ["operator", "engineer"]},
            "verification": )" +
        verification + "}";
    korvane::utils::io::MemoryInputStream<char> stream(settings.data(),
                                                       settings.data() + settings.size());
    korvane::utils::json::decoder::Document document(stream);
    auto provider = std::make_unique<JwtAuthenticationProvider>();
    provider->loadConfig(document.readAsObject());
    provider->prepare();
    return provider;
}

void Authenticate(benchmark::State& state) {
    const auto provider = preparedProvider(
        R"({"@RS256": {"keyFile": ")" + std::string(AUTH_BENCH_DATA) + R"(/rs256-public.pem"}})");
    const std::string credentials = token();
    for (auto _ : state) {
        provider->authenticate(credentials);
    }
}
BENCHMARK(Authenticate);

// The same with a token bound to the connection's client certificate: the binding's check adds
// a claim lookup and a comparison of the thumbprint, taken once per connection.
void AuthenticateBoundToken(benchmark::State& state) {
    const auto provider = preparedProvider(
        R"({"@RS256": {"keyFile": ")" + std::string(AUTH_BENCH_DATA) + R"(/rs256-public.pem"}})");
    const std::string credentials = makeToken(true);
    for (auto _ : state) {
        provider->checkBinding(provider->authenticate(credentials), kThumbprint);
    }
}
BENCHMARK(AuthenticateBoundToken);

long residentKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

void floodOfDistinctTokens() {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("korvane-flood-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string secret = "flood-secret-0123456789abcdef0123456789abcdef";
    std::ofstream(folder / "hs256.secret", std::ios::binary) << secret;
    const auto provider = preparedProvider(R"({"@HS256": {"keyFile": ")" +
                                           (folder / "hs256.secret").generic_string() + R"("}})");
    const auto signer = jwt::algorithm::make_signer("HS256", secret);
    const picojson::value roles(picojson::array{picojson::value(std::string("engineer"))});
    constexpr int kTokens = 100000;
    constexpr int kStep = 20000;
    long atFirstStep = 0;
    for (int n = 1; n <= kTokens; ++n) {
        provider->authenticate(
            jwt::create()
                .set_payload_claim("iss", picojson::value(std::string("https://tokens.example")))
                .set_payload_claim("aud", picojson::value(std::string("plant-service")))
                .set_payload_claim("exp", picojson::value(std::int64_t{std::time(nullptr) + 86400}))
                .set_payload_claim("jti", picojson::value(std::int64_t{n}))
                .set_payload_claim("roles", roles)
                .sign(*signer));
        if (n % kStep == 0) {
            const long resident = residentKib();
            atFirstStep = n == kStep ? resident : atFirstStep;
            std::printf("flood: %d distinct tokens, resident %ld KiB\n", n, resident);
        }
    }
    std::printf("flood goal (flat once the cache is full): grew by %ld KiB from %d to %d tokens\n",
                residentKib() - atFirstStep, kStep, kTokens);
    std::filesystem::remove_all(folder);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    korvane::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Goal: a client that repeats its token pays a fraction of the bare check.
    if (const auto f = reporter.figures("Authenticate", "BareRs256Check")) {
        std::printf("Authenticate / BareRs256Check: %.3f\n", f->numerator / f->denominator);
    }
    benchmark::Shutdown();
    floodOfDistinctTokens();
    return reporter.failed() ? 1 : 0;
}
