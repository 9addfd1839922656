// Request handling in process, without TLS: the HTTPS kit is replaced by an in-memory stand-in,
// so the figures are the plug-in's own work per request.
//
// BareRs256Check: OpenSSL's check of the token's signature with a key parsed and a context prepared
// beforehand. Get: a whole authenticated GET of one endpoint (token checked with RS256), from the
// dispatcher to the response bytes. PostDouble: the same for a write of a double. BatchGet/N:
// a batch GET of N endpoints; the "per_endpoint" counter is the time per endpoint.
// GetWithAccessRules: Get with the plant's three access rules. PostWithAuditLog: PostDouble with
// the audit trail's two records (fsync is never called; the file is in the temporary folder).
// PostWithAuditForward: the same with the records forwarded to a TLS collector on loopback that
// reads and discards them; PostWithAuditForwardDown: to a collector that cannot be reached, so
// that the records queue and the oldest are dropped.
// Post40, BatchPost40, PostReadBack: 40 single writes against one batch write of the 40, and a
// write answered with its value read back (see their block).
// The ratios and the audit record's cost are printed at the end.
#include "RecordedRequest.hpp"

#include "http/Dispatch.hpp"
#include "jwt/Builder.hpp"
#include "jwt/DecodedJwt.hpp"
#include "server/Server.hpp"
#include "verification/KeySourceHealth.hpp"

#include <korvane/config/resolver.hpp>
#include <korvane/model/generic_element.hpp>
#include <korvane/utils/io/file.hpp>
#include <korvane/utils/io/memory_input_stream.hpp>
#include <korvane/utils/json/decoder.hpp>

#include "common/BareRs256Check.hpp"
#include "common/RatioReporter.hpp"
#include "support/TcpConnection.hpp"
#include "support/TestCertificate.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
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
        jwt::create()
            .set_type("JWT")
            .set_payload_claim("iss", picojson::value(std::string("https://tokens.example")))
            .set_payload_claim("aud", picojson::value(std::string("plant-service")))
            .set_payload_claim("exp", picojson::value(std::int64_t{std::time(nullptr) + 86400}))
            .set_payload_claim("roles", picojson::value(std::string("engineer")))
            .sign(
                *jwt::algorithm::make_signer("RS256", readFile(kKeyFolder + "/rs256-private.pem")));
    return text;
}

// The plant's access rules: operators read, engineers also write, line 1's operators write
// below /plant/line1/, nobody below /plant/safety/.
const std::string kAccessRules = R"(, "access": [
    { "path": "/", "read": { "roles": ["operator", "engineer"] }, "write": { "roles": ["engineer"] } },
    { "path": "/plant/line1/", "write": { "roles": ["engineer", "line1-operator"] } },
    { "path": "/plant/safety/", "write": false }])";

// A configured and prepared Server with `count` double endpoints /plant/e0, /plant/e1, ...
// whose HTTPS kit listens on loopback, unused: the benchmarks hand their requests to the Server's
// dispatch directly; `jwtMembers` and `serverMembers` add to the "@JWT" settings and to the
// Server's.
class PreparedServer {
public:
    explicit PreparedServer(int count, const std::string& jwtMembers = {},
                            const std::string& serverMembers = {}) {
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
            R"({"portNumber": )" + std::to_string(korvane::test::freeLoopbackPort()) +
            R"(, "listenAddress": "127.0.0.1", "serverCertificate": ")" +
            certificate.path().generic_string() +
            R"(", "authentication": {"@JWT": {"issuer": "https://tokens.example",
               "audience": "plant-service", "verification": {"@RS256": {"keyFile": ")" +
            publicKey + R"("}})" + jwtMembers +
            R"(}}, "extraReadAttributes": ["unit"], "endpoints": {)" + endpoints + "}" +
            serverMembers + "}";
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

    // Runs one request through the kit's request callback, with `body` as what the kit holds of
    // it (the handler frees the body it has read); false when it was not answered with `status`.
    bool serve(RecordedRequest& request, std::string_view status, std::string_view body = {}) {
        request.written.clear();
        request.bodyBytes.assign(body);
        korvane::plugins::webService::handleRequest(server.configuration(), request.http());
        return std::string_view(request.written).substr(9, status.size()) == status;
    }

    korvane::test::TestCertificate certificate;
    korvane::config::Resolver resolver;
    std::vector<std::shared_ptr<GenericElement>> elements;
    Server server;
};

void BareRs256Check(benchmark::State& state) {
    korvane::bench::bareRs256Check(state, readFile(kKeyFolder + "/rs256-public.pem"), token());
}
BENCHMARK(BareRs256Check);

void getOne(benchmark::State& state, const std::string& jwtMembers,
            const std::string& serverMembers = {}) {
    PreparedServer prepared(1, jwtMembers, serverMembers);
    RecordedRequest request("GET", "/plant/e0", std::nullopt, {}, -1,
                            {{"Authorization", "Bearer " + token()}});
    for (auto _ : state) {
        if (!prepared.serve(request, "200")) {
            state.SkipWithError(request.written.c_str());
            break;
        }
    }
}

void Get(benchmark::State& state) {
    getOne(state, {});
}
BENCHMARK(Get);

void GetWithAccessRules(benchmark::State& state) {
    getOne(state, kAccessRules);
}
BENCHMARK(GetWithAccessRules);

// Under a request budget too large to refuse any of them: what judging the budget costs.
void GetWithBudget(benchmark::State& state) {
    getOne(state, {}, R"(, "requestBudget": {"perSecond": 1000000, "burst": 1000000})");
}
BENCHMARK(GetWithBudget);

// A new connection's first request, as the kit shows it: judged on its head, then answered whole.
// token_lookups: the verified-token cache's lookups per request (its hits and misses), one when
// what was decided on the head is kept for the answer.
void FirstRequestOfAConnection(benchmark::State& state) {
    PreparedServer prepared(1);
    const Server& server = prepared.server;
    const korvane::plugins::webService::KeySourceHealth* keys =
        server.configuration().authenticationProvider->keySource();
    RecordedRequest request("GET", "/plant/e0", std::nullopt, {}, -1,
                            {{"Authorization", "Bearer " + token()}});
    const auto lookups = [keys] { return keys == nullptr ? 0 : keys->hits() + keys->misses(); };
    const std::uint64_t before = lookups();
    for (auto _ : state) {
        request.written.clear();
        request.kept.reset();
        request.onHead = true;
        request.checkedBefore = false;
        korvane::plugins::webService::handleRequest(server.configuration(), request.http(),
                                                    korvane::plugins::webService::RouteStep::check);
        request.onHead = false;
        request.checkedBefore = true;
        korvane::plugins::webService::handleRequest(server.configuration(), request.http());
        if (!request.written.starts_with("HTTP/1.1 200")) {
            state.SkipWithError(request.written.c_str());
            break;
        }
    }
    state.counters["token_lookups"] = benchmark::Counter(static_cast<double>(lookups() - before),
                                                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(FirstRequestOfAConnection);

// A write of a double; `prefer`: the request's Prefer field, if any, and `status` its answer's.
void postOne(benchmark::State& state, const std::string& serverMembers,
             const std::string& prefer = {}, std::string_view status = "204") {
    PreparedServer prepared(1, {}, serverMembers);
    const std::string body = R"({"value": 21.5})";
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Bearer " + token()}};
    if (!prefer.empty())
        headers.emplace_back("Prefer", prefer);
    RecordedRequest request("POST", "/plant/e0", std::nullopt, body, std::nullopt,
                            std::move(headers));
    for (auto _ : state) {
        if (!prepared.serve(request, status, body)) {
            state.SkipWithError(request.written.c_str());
            break;
        }
    }
}

void PostDouble(benchmark::State& state) {
    postOne(state, {});
}
BENCHMARK(PostDouble);

// The audit trail in a folder of its own, with the further members of "auditLog".
void postWithAuditTrail(benchmark::State& state, const std::string& members = {}) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("korvane-bench-audit-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(folder);
    postOne(state, R"(, "auditLog": {"file": ")" + (folder / "audit.log").string() +
                       R"(", "maxBytes": 67108864, "keep": 1)" + members + "}");
    std::filesystem::remove_all(folder);
}

void PostWithAuditLog(benchmark::State& state) {
    postWithAuditTrail(state);
}
BENCHMARK(PostWithAuditLog);

// A syslog collector stand-in: accepts TLS connections on loopback and discards what they send.
class DiscardingCollector {
public:
    DiscardingCollector() {
        namespace asio = boost::asio;
        tls_.use_certificate_chain_file(certificate_.path().string());
        tls_.use_private_key_file(certificate_.path().string(), asio::ssl::context::pem);
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        thread_ = std::thread([this] {
            while (!stopping_) {
                boost::system::error_code ec;
                asio::ssl::stream<asio::ip::tcp::socket> stream(io_, tls_);
                acceptor_.accept(stream.next_layer(), ec);
                if (ec || stopping_ || (stream.handshake(asio::ssl::stream_base::server, ec), ec))
                    continue;
                char buffer[65536];
                while (!ec)
                    stream.read_some(asio::buffer(buffer), ec);
            }
        });
    }
    ~DiscardingCollector() {
        // A connection of its own ends the wait for the next one.
        stopping_ = true;
        boost::asio::ip::tcp::socket waking(io_);
        boost::system::error_code ignored;
        waking.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }
    const korvane::test::TestCertificate& certificate() const { return certificate_; }

private:
    korvane::test::TestCertificate certificate_;
    boost::asio::io_context io_;
    boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
    boost::asio::ip::tcp::acceptor acceptor_{io_, boost::asio::ip::tcp::v4()};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

void PostWithAuditForward(benchmark::State& state) {
    DiscardingCollector collector;
    postWithAuditTrail(state, R"(, "forward": {"address": "127.0.0.1:)" +
                                  std::to_string(collector.port()) +
                                  R"(", "trustedCertificates": ")" +
                                  collector.certificate().path().string() + "\"}");
}
BENCHMARK(PostWithAuditForward);

void PostWithAuditForwardDown(benchmark::State& state) {
    postWithAuditTrail(state, R"(, "forward": {"address": "127.0.0.1:)" +
                                  std::to_string(korvane::test::freeLoopbackPort()) + "\"}");
}
BENCHMARK(PostWithAuditForwardDown);

void BatchGet(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    PreparedServer prepared(count);
    std::string query = "_=";
    for (int i = 0; i < count; ++i) {
        query += (i == 0 ? "e" : "+e") + std::to_string(i);
    }
    RecordedRequest request("GET", "/plant/.batch-read", query, {}, -1,
                            {{"Authorization", "Bearer " + token()}});
    for (auto _ : state) {
        request.written.clear();
        korvane::plugins::webService::routeRequest(korvane::plugins::webService::RequestContext{
            prepared.server.configuration(), request.http()});
    }
    state.counters["per_endpoint"] = benchmark::Counter(
        static_cast<double>(count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["bytes"] = static_cast<double>(request.written.size());
}
BENCHMARK(BatchGet)->Arg(10)->Arg(1000)->Arg(10000);

// Writes of kBatchWrites doubles: one request each (Post40), as on a kept connection (no
// handshake), against one batch write naming them all (BatchPost40); and a single write that asks
// for its value back (PostReadBack), against PostDouble.
constexpr int kBatchWrites = 40;

void Post40(benchmark::State& state) {
    PreparedServer prepared(kBatchWrites);
    const std::string body = R"({"value": 21.5})";
    std::vector<std::unique_ptr<RecordedRequest>> requests;
    for (int i = 0; i < kBatchWrites; ++i)
        requests.push_back(std::make_unique<RecordedRequest>(
            "POST", "/plant/e" + std::to_string(i), std::nullopt, body, std::nullopt,
            std::vector<std::pair<std::string, std::string>>{
                {"Authorization", "Bearer " + token()}}));
    for (auto _ : state) {
        for (auto& request : requests) {
            if (!prepared.serve(*request, "204", body)) {
                state.SkipWithError(request->written.c_str());
                return;
            }
        }
    }
}
BENCHMARK(Post40);

void BatchPost40(benchmark::State& state) {
    PreparedServer prepared(kBatchWrites);
    std::string body = "{";
    for (int i = 0; i < kBatchWrites; ++i)
        body += (i == 0 ? "\"e" : ", \"e") + std::to_string(i) + R"(": {"value": 21.5})";
    body += "}";
    RecordedRequest request("POST", "/plant/.batch-write", std::nullopt, body, std::nullopt,
                            {{"Authorization", "Bearer " + token()}});
    for (auto _ : state) {
        if (!prepared.serve(request, "200", body)) {
            state.SkipWithError(request.written.c_str());
            break;
        }
    }
}
BENCHMARK(BatchPost40);

void PostReadBack(benchmark::State& state) {
    postOne(state, {}, "return=representation", "200");
}
BENCHMARK(PostReadBack);

// The Server's description for a token of an engineer: a whole GET of it, as the request
// callback answers it, over N endpoints; with the plant's access rules, each endpoint is tested
// against them for read and write.
void describe(benchmark::State& state, const std::string& jwtMembers) {
    PreparedServer prepared(static_cast<int>(state.range(0)), jwtMembers,
                            R"(, "descriptionPath": "/.openapi")");
    RecordedRequest request("GET", "/.openapi", std::nullopt, {}, -1,
                            {{"Authorization", "Bearer " + token()}, {"Host", "plant:8443"}});
    for (auto _ : state) {
        if (!prepared.serve(request, "200")) {
            state.SkipWithError(request.written.substr(0, 200).c_str());
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(request.written.size());
}
void Description(benchmark::State& state) {
    describe(state, {});
}
BENCHMARK(Description)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond);
void DescriptionWithAccessRules(benchmark::State& state) {
    describe(state, kAccessRules);
}
BENCHMARK(DescriptionWithAccessRules)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    korvane::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (const auto f = reporter.figures("Get", "BareRs256Check")) {
        std::printf("Get / BareRs256Check: %.3f (goal: at most 1.15)\n",
                    f->numerator / f->denominator);
    }
    if (const auto f = reporter.figures("GetWithAccessRules", "Get")) {
        std::printf("GetWithAccessRules / Get: %.3f (goal: at most 1.05)\n",
                    f->numerator / f->denominator);
    }
    if (const auto f = reporter.figures("GetWithBudget", "Get")) {
        std::printf("GetWithBudget / Get: %.3f (goal: at most 1.03)\n",
                    f->numerator / f->denominator);
    }
    if (const auto f = reporter.figures("PostWithAuditLog", "PostDouble")) {
        std::printf("PostWithAuditLog - PostDouble: %.2f us (goal: at most 20 us)\n",
                    (f->numerator - f->denominator) / 1000);
    }
    for (const char* forwarded : {"PostWithAuditForward", "PostWithAuditForwardDown"}) {
        if (const auto f = reporter.figures(forwarded, "PostWithAuditLog")) {
            std::printf("%s - PostWithAuditLog: %.2f us\n", forwarded,
                        (f->numerator - f->denominator) / 1000);
        }
    }
    if (const auto f = reporter.figures("BatchGet/10000", "BatchGet/10", "per_endpoint")) {
        std::printf("BatchGet/10000 / BatchGet/10, per_endpoint: %.3f (goal: at most 1.3)\n",
                    f->numerator / f->denominator);
    }
    if (const auto f = reporter.figures("BatchPost40", "Post40")) {
        std::printf("BatchPost40 / Post40: %.3f (goal: at most 0.25)\n",
                    f->numerator / f->denominator);
    }
    if (const auto f = reporter.figures("PostReadBack", "PostDouble")) {
        std::printf("PostReadBack - PostDouble: %.2f us\n", (f->numerator - f->denominator) / 1000);
    }
    if (const auto f = reporter.figures("Description/10000", "Get")) {
        // Its CPU time is in milliseconds, the unit it is registered with.
        std::printf("Description/10000: %.2f ms (goal: a few ms)\n", f->numerator);
    }
    benchmark::Shutdown();
    return reporter.failed() ? 1 : 0;
}
