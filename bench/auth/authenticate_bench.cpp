// Cost of authenticating one request against the bare RS256 signature check it contains.
//
// BareRs256Check: OpenSSL's verification of a token's signature with a key parsed beforehand.
// Authenticate: the provider's whole check of the same kind of token (decoding, lifetime,
// audience, issuer, signature, two claim rules). The ratio of the two is printed at the end.
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/BareRs256Check.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <korvane/utils/io/file.hpp>
#include <korvane/utils/io/memory_input_stream.hpp>
#include <korvane/utils/json/decoder.hpp>

#include "auth/JwtAuthenticationProvider.hpp"
#include "jwt/Builder.hpp"
#include "jwt/DecodedJwt.hpp"

namespace {

using namespace korvane::plugins::webService;
using korvane::utils::io::File;

std::string dataFile(const char* name) {
    return File(std::string(AUTH_BENCH_DATA) + "/" + name, File::kRead).readAll();
}

// A token that passes every check, matching the second of the two claim rules.
std::string makeToken() {
    const auto signer = jwt::algorithm::make_signer("RS256", dataFile("rs256-private.pem"));
    return jwt::create<jwt::traits::kazuho_picojson>()
        .set_type("JWT")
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

void Authenticate(benchmark::State& state) {
    const std::string settings =
        R"({"issuer": "https://tokens.example", "audience": "plant-service",
            "realm": "plant-north", "scope": ["read", "write"],
            "claims": {"site": ["north", "south"], "roles": ["operator", "engineer"]},
            "verification": {"@RS256": {"keyFile": ")" +
        std::string(AUTH_BENCH_DATA) + R"(/rs256-public.pem"}}})";
    korvane::utils::io::MemoryInputStream<char> stream(settings.data(),
                                                       settings.data() + settings.size());
    korvane::utils::json::decoder::Document document(stream);
    JwtAuthenticationProvider provider;
    provider.loadConfig(document.readAsObject());
    provider.prepare();
    const std::string credentials = token();
    for (auto _ : state) {
        provider.authenticate(credentials);
    }
}
BENCHMARK(Authenticate);

// Prints the usual table, then the ratios of the CPU times (of the means with repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (!run.error_occurred) {
                cpuTimes[run.benchmark_name()] = run.GetAdjustedCPUTime();
            }
        }
    }

    void printRatio(const std::string& numerator, const std::string& denominator) const {
        for (const char* suffix : {"_mean", ""}) {
            const auto top = cpuTimes.find(numerator + suffix);
            const auto bottom = cpuTimes.find(denominator + suffix);
            if (top != cpuTimes.end() && bottom != cpuTimes.end()) {
                std::printf("%s / %s: %.3f\n", numerator.c_str(), denominator.c_str(),
                            top->second / bottom->second);
                return;
            }
        }
    }

private:
    std::map<std::string, double> cpuTimes;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Goal: authentication adds at most 10 % to the bare check.
    reporter.printRatio("Authenticate", "BareRs256Check");
    benchmark::Shutdown();
}
