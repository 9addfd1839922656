// Request handling in process, without TLS: the HTTPS kit is replaced by an in-memory stand-in,
// so the figures are the plug-in's own work per request.
//
// BareRs256Check: OpenSSL's check of the token's signature with a key parsed and a context prepared
// beforehand. Get: a whole authenticated GET of one endpoint (token checked with RS256), from the
// dispatcher to the response bytes. PostDouble: the same for a write of a double. BatchGet/N:
// a batch GET of N endpoints; the "per_endpoint" counter is the time per endpoint. The ratios are
// printed at the end.
#include "FakeHttp.hpp"

#include "http/Dispatch.hpp"
#include "jwt/Builder.hpp"
#include "jwt/DecodedJwt.hpp"
#include "server/Server.hpp"

#include <korvane/config/resolver.hpp>
#include <korvane/model/generic_element.hpp>
#include <korvane/utils/io/file.hpp>
#include <korvane/utils/io/memory_input_stream.hpp>
#include <korvane/utils/json/decoder.hpp>

#include "common/BareRs256Check.hpp"
#include "common/RatioReporter.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace korvane::plugins::webService;
using korvane::model::GenericElement;
using korvane::utils::io::File;

const std::string kKeyFolder = HTTP_BENCH_KEYS;

std::string readFile(const std::string& path) {
    return File(path, File::kRead).readAll();
}

const std::string& token() {
    static const std::string text =
        jwt::create<jwt::traits::kazuho_picojson>()
            .set_type("JWT")
            .set_payload_claim("iss", picojson::value(std::string("https://tokens.example")))
            .set_payload_claim("aud", picojson::value(std::string("plant-service")))
            .set_payload_claim("exp", picojson::value(std::int64_t{std::time(nullptr) + 86400}))
            .sign(
                *jwt::algorithm::make_signer("RS256", readFile(kKeyFolder + "/rs256-private.pem")));
    return text;
}

// A configured and prepared Server with `count` double endpoints /plant/e0, /plant/e1, ...
// whose HTTPS server is the in-memory stand-in.
class PreparedServer {
public:
    explicit PreparedServer(int count) {
        std::string endpoints;
        for (int i = 0; i < count; ++i) {
            const std::string key = "e" + std::to_string(i);
            endpoints += (i == 0 ? "\"/plant/" : ", \"/plant/") + key + "\": \"" + key + "\"";
            elements.push_back(GenericElement::create(
                key, {.value = 20.0 + i, .attributes = {{"unit", std::string("degC")}}}));
            resolver.addShared(key, elements.back());
        }
        const std::string publicKey = kKeyFolder + "/rs256-public.pem";
        const std::string config =
            R"({"portNumber": 8443, "serverCertificate": ")" + publicKey +
            R"(", "authentication": {"@JWT": {"issuer": "https://tokens.example",
               "audience": "plant-service", "verification": {"@RS256": {"keyFile": ")" +
            publicKey + R"("}}}}, "extraReadAttributes": ["unit"], "endpoints": {)" + endpoints +
            "}}";
        korvane::utils::io::MemoryInputStream<char> stream(config.data(),
                                                           config.data() + config.size());
        korvane::utils::json::decoder::Document document(stream);
        auto object = document.readAsObject();
        server.loadConfig(object, resolver,
                          korvane::process::Microservice::FallbackConfigHandler{});
        resolver.resolve();
        server.prepare();
    }
    ~PreparedServer() { server.cleanup(); }

    // Runs one request through the kit's request callback; false when it was not answered
    // with `status`.
    bool serve(httplib_connection& request, std::string_view status) {
        request.written.clear();
        request.readPosition = 0;
        request.readRequests.clear();
        korvane::plugins::webService::handleRequest(server.configuration(), &request);
        return std::string_view(request.written).substr(9, status.size()) == status;
    }

    korvane::config::Resolver resolver;
    std::vector<std::shared_ptr<GenericElement>> elements;
    Server server;
};

void BareRs256Check(benchmark::State& state) {
    korvane::bench::bareRs256Check(state, readFile(kKeyFolder + "/rs256-public.pem"), token());
}
BENCHMARK(BareRs256Check);

void Get(benchmark::State& state) {
    PreparedServer prepared(1);
    httplib_connection request("GET", "/plant/e0", std::nullopt, {}, -1,
                               {{"Authorization", "Bearer " + token()}});
    for (auto _ : state) {
        if (!prepared.serve(request, "200")) {
            state.SkipWithError(request.written.c_str());
            break;
        }
    }
}
BENCHMARK(Get);

void PostDouble(benchmark::State& state) {
    PreparedServer prepared(1);
    httplib_connection request("POST", "/plant/e0", std::nullopt, R"({"value": 21.5})",
                               std::nullopt, {{"Authorization", "Bearer " + token()}});
    for (auto _ : state) {
        if (!prepared.serve(request, "204")) {
            state.SkipWithError(request.written.c_str());
            break;
        }
    }
}
BENCHMARK(PostDouble);

void BatchGet(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    PreparedServer prepared(count);
    std::string query = "_=";
    for (int i = 0; i < count; ++i) {
        query += (i == 0 ? "e" : "+e") + std::to_string(i);
    }
    httplib_connection request("GET", "/plant/.batch-read", query, {}, -1,
                               {{"Authorization", "Bearer " + token()}});
    for (auto _ : state) {
        request.written.clear();
        korvane::plugins::webService::routeRequest(korvane::plugins::webService::RequestContext{
            prepared.server.configuration(), &request, request.info});
    }
    state.counters["per_endpoint"] = benchmark::Counter(
        static_cast<double>(count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["bytes"] = static_cast<double>(request.written.size());
}
BENCHMARK(BatchGet)->Arg(10)->Arg(1000)->Arg(10000);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    korvane::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (const auto f = reporter.figures("Get", "BareRs256Check")) {
        std::printf("Get / BareRs256Check: %.3f (goal: at most 1.15)\n",
                    f->numerator / f->denominator);
    }
    if (const auto f = reporter.figures("BatchGet/10000", "BatchGet/10", "per_endpoint")) {
        std::printf("BatchGet/10000 / BatchGet/10, per_endpoint: %.3f (goal: at most 1.3)\n",
                    f->numerator / f->denominator);
    }
    benchmark::Shutdown();
}
