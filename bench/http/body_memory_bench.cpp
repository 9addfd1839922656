// Peak heap memory of the largest requests a client can send, as a multiple of the request's own
// size, the body as the kit holds it included: the kit's hold of a 50 MB body with and without an
// announced length, the largest batch bodies (the most endpoints, the most short items, one huge
// item), the largest batch answer (as a multiple of the answer, since its request is small) and a
// 64 MiB write, and a 30 MiB write over a 30 MiB value with the audit trail on. Every allocation
// of the process is counted, so this runs as its own program, and scripts/bench runs each case in
// a process of its own.
#include "RecordedRequest.hpp"

#include "http/BatchLimits.hpp"
#include "http/BodyReader.hpp"
#include "http/Dispatch.hpp"
#include "http/HttpError.hpp"
#include "http/Read.hpp"
#include "http/RequestContext.hpp"
#include "http/ServerConfiguration.hpp"
#include "http/Write.hpp"
#include "libhttp/Exchange.hpp"

#include "common/CountingHeap.hpp"
#include "common/RatioReporter.hpp"

#include <korvane/model/generic_element.hpp>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace {

using korvane::plugins::webService::RequestContext;
using korvane::plugins::webService::ServerConfiguration;

constexpr std::size_t kBodySize = 50'000'000;

// The last ratio of each run, printed after the table.
std::map<std::string, double> peakRatios;

// The kit's own hold of a 50 MB body as it comes in 16 KiB pieces, the whole of what a request
// handler reads in place. Arg 1: the body's length is announced; 0: it is not (chunked transfer
// coding, 16 KiB chunks), so the kit grows its buffer as the body comes.
void KitBody50MB(benchmark::State& state) {
    const bool announced = state.range(0) != 0;
    const std::string body(kBodySize, 'x');
    std::string wire = "POST /plant/t HTTP/1.1\r\nHost: h\r\n";
    if (announced) {
        wire += "Content-Length: " + std::to_string(kBodySize) + "\r\n\r\n" + body;
    } else {
        wire += "Transfer-Encoding: chunked\r\n\r\n";
        constexpr std::size_t kChunk = 16384;
        for (std::size_t at = 0; at < body.size(); at += kChunk) {
            const std::size_t size = std::min(kChunk, body.size() - at);
            char line[32];
            std::snprintf(line, sizeof line, "%zx\r\n", size);
            wire.append(line).append(body, at, size).append("\r\n");
        }
        wire += "0\r\n\r\n";
    }
    korvane::libhttp::HeldBytes held(std::size_t{1} << 30);
    korvane::libhttp::HeldBytes bodies(std::size_t{1} << 30);
    double ratio = 0;
    for (auto _ : state) {
        const std::size_t before = korvane::bench::heapInUse();
        korvane::bench::resetHeapPeak();
        {
            korvane::libhttp::Exchange exchange(held, bodies);
            exchange.begin();
            std::string_view rest = wire;
            rest.remove_prefix(exchange.parser().putHead(rest));
            auto outcome = korvane::libhttp::Exchange::Body::more;
            while (outcome == korvane::libhttp::Exchange::Body::more && !rest.empty()) {
                const std::string_view piece = rest.substr(0, 16384);
                std::size_t consumed = 0;
                outcome = exchange.decodeBody(piece, korvane::libhttp::RequestParser::kBodyLimit,
                                              consumed);
                rest.remove_prefix(consumed);
            }
            if (outcome != korvane::libhttp::Exchange::Body::done ||
                exchange.body().bytes.size() != kBodySize) {
                state.SkipWithError("body not read whole");
                break;
            }
            ratio = static_cast<double>(korvane::bench::heapPeak() - before) / kBodySize;
        }
    }
    state.counters["peak_per_body_size"] = ratio;
    peakRatios[announced ? "KitBody50MB, announced length" : "KitBody50MB, chunked"] = ratio;
}
BENCHMARK(KitBody50MB)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// A Server's configuration with three endpoints below /plant/, bound as preparation binds them: a
// number, a 1 MiB text, and one whose path is long enough that 100000 of its relative paths fill a
// body of nearly 64 MiB.
class PlantServer {
public:
    static constexpr std::size_t kLongNameSize = 668;
    static constexpr std::size_t kTextSize = std::size_t{1} << 20;

    PlantServer() {
        using korvane::model::ValueType;
        add("/plant/number", {.type = ValueType::float64, .value = 71.5});
        add("/plant/text", {.type = ValueType::string, .value = std::string(kTextSize, 't')});
        add("/plant/" + longName(), {.type = ValueType::float64, .value = 1.5});
    }

    static std::string longName() { return std::string(kLongNameSize, 'n'); }

    ServerConfiguration configuration;

private:
    void add(const std::string& path, korvane::model::GenericElement::Settings settings) {
        auto element = korvane::model::GenericElement::create(path, std::move(settings));
        korvane::plugins::webService::Endpoint& endpoint = configuration.endpoints[path];
        endpoint.element = element;
        configuration.bindEndpoints();
        configuration.addEndpointDirectories(path);
        elements.push_back(std::move(element));
    }

    std::vector<std::shared_ptr<korvane::model::GenericElement>> elements;
};

// Runs one request through the dispatcher's handlers with its answer counted, not kept, and
// records the peak heap growth as a multiple of `size`, or of the answer's size when `size` is 0.
void measure(benchmark::State& state, const std::string& name,
             const ServerConfiguration& configuration, const char* method, std::string uri,
             std::optional<std::string> query, const std::string& body, std::size_t size) {
    double ratio = 0;
    std::size_t answerSize = 0;
    for (auto _ : state) {
        // The body as the kit holds it is part of the request's peak.
        const std::size_t before = korvane::bench::heapInUse();
        korvane::bench::resetHeapPeak();
        RecordedRequest request(method, uri, query, body);
        request.keepWritten = false;
        korvane::plugins::webService::routeRequest(RequestContext{configuration, request.http()});
        answerSize = request.writtenSize;
        ratio = static_cast<double>(korvane::bench::heapPeak() - before) /
                static_cast<double>(size != 0 ? size : answerSize);
    }
    state.counters["peak_per_request_size"] = ratio;
    state.counters["answer_bytes"] = static_cast<double>(answerSize);
    peakRatios[name] = ratio;
}

// What the dispatcher does with a refusal: the status and message are answered; the peak of
// building the refusal is part of the request.
void measureRefused(benchmark::State& state, const std::string& name,
                    const ServerConfiguration& configuration, const char* method, std::string uri,
                    std::optional<std::string> query, const std::string& body, std::size_t size,
                    std::string_view status) {
    double ratio = 0;
    for (auto _ : state) {
        const std::size_t before = korvane::bench::heapInUse();
        korvane::bench::resetHeapPeak();
        RecordedRequest request(method, uri, query, body);
        request.keepWritten = false;
        try {
            korvane::plugins::webService::routeRequest(
                RequestContext{configuration, request.http()});
            state.SkipWithError("request not refused");
            break;
        } catch (const korvane::plugins::webService::HttpError& error) {
            if (!error.status.starts_with(status)) {
                state.SkipWithError(("refused with " + error.status).c_str());
                break;
            }
            korvane::plugins::webService::writeResponse(request.http(),
                                                        {.status = error.status,
                                                         .body = error.message,
                                                         .contentType = "text/plain;charset=utf-8",
                                                         .extraHeaders = error.extraHeaders});
        }
        ratio =
            static_cast<double>(korvane::bench::heapPeak() - before) / static_cast<double>(size);
    }
    state.counters["peak_per_request_size"] = ratio;
    peakRatios[name] = ratio;
}

// The most endpoints a batch body may name (100000), with relative paths long enough to fill
// nearly 64 MiB; the answer is built.
void BatchBodyMostEndpoints(benchmark::State& state) {
    const PlantServer plant;
    std::string body = "[";
    for (std::size_t i = 0; i < korvane::plugins::webService::kMaxBatchItems; ++i) {
        body.append(i == 0 ? "\"" : ",\"").append(PlantServer::longName()).append("\"");
    }
    body += "]";
    measure(state, "BatchBodyMostEndpoints (" + std::to_string(body.size()) + " byte body)",
            plant.configuration, "POST", "/plant/.batch-read", std::nullopt, body, body.size());
}
BENCHMARK(BatchBodyMostEndpoints)->Unit(benchmark::kMillisecond)->Iterations(2);

// A 64 MiB body of about 16 million one-letter items: refused once the 100001st is reached.
void BatchBodyMostItems(benchmark::State& state) {
    const PlantServer plant;
    std::string body = "[\"a\"";
    while (body.size() + 5 < korvane::plugins::webService::kMaxPayloadSize) {
        body += ",\"a\"";
    }
    body += "]";
    measureRefused(state, "BatchBodyMostItems (refused 413)", plant.configuration, "POST",
                   "/plant/.batch-read", std::nullopt, body, body.size(), "413");
}
BENCHMARK(BatchBodyMostItems)->Unit(benchmark::kMillisecond)->Iterations(2);

// A 64 MiB body naming one endpoint that does not exist: the refusal quotes the whole path.
void BatchBodyOneHugeItem(benchmark::State& state) {
    const PlantServer plant;
    const std::string body =
        "[\"" + std::string(korvane::plugins::webService::kMaxPayloadSize - 4, 'u') + "\"]";
    measureRefused(state, "BatchBodyOneHugeItem (refused 422)", plant.configuration, "POST",
                   "/plant/.batch-read", std::nullopt, body, body.size(), "422");
}
BENCHMARK(BatchBodyOneHugeItem)->Unit(benchmark::kMillisecond)->Iterations(2);

// The largest answer: a query naming the 1 MiB text 63 times (just under 64 MiB of answer), as
// a multiple of the answer's size; and 100 times, refused when the answer reaches 64 MiB, as a
// multiple of that limit.
void BatchAnswerLargest(benchmark::State& state) {
    const PlantServer plant;
    const auto items = static_cast<std::size_t>(state.range(0));
    std::string query = "_=text";
    for (std::size_t i = 1; i < items; ++i) {
        query += "+text";
    }
    if (items * PlantServer::kTextSize < korvane::plugins::webService::kMaxBatchAnswerSize) {
        measure(state, "BatchAnswerLargest, " + std::to_string(items) + " x 1 MiB",
                plant.configuration, "GET", "/plant/.batch-read", query, {}, 0);
    } else {
        measureRefused(state,
                       "BatchAnswerLargest, " + std::to_string(items) + " x 1 MiB (refused 422)",
                       plant.configuration, "GET", "/plant/.batch-read", query, {},
                       korvane::plugins::webService::kMaxBatchAnswerSize, "422");
    }
}
BENCHMARK(BatchAnswerLargest)->Arg(63)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(2);

// A write of a text value that fills the largest body, 64 MiB.
void Write64MiB(benchmark::State& state) {
    const PlantServer plant;
    const std::string body = R"({"value":")" +
                             std::string(korvane::plugins::webService::kMaxPayloadSize - 12, 'w') +
                             "\"}";
    measure(state, "Write64MiB", plant.configuration, "POST", "/plant/text", std::nullopt, body,
            body.size());
}
BENCHMARK(Write64MiB)->Unit(benchmark::kMillisecond)->Iterations(2);

// A 30 MiB text written over one of 30 MiB with the audit trail on: its record holds each value's
// front, length and SHA-256, not a copy of either.
void Write30MiBAudited(benchmark::State& state) {
    constexpr std::size_t kSize = std::size_t{30} << 20;
    const std::string path = "/plant/text";
    ServerConfiguration configuration;
    const auto element = korvane::model::GenericElement::create(
        path, {.type = korvane::model::ValueType::string, .value = std::string(kSize, 'b')});
    configuration.endpoints[path].element = element;
    configuration.bindEndpoints();
    configuration.addEndpointDirectories(path);
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("korvane-bench-audit-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    configuration.auditLog = std::make_unique<korvane::plugins::webService::AuditLog>(
        korvane::plugins::webService::AuditLogSettings{.file = folder / "audit.log"}, 8443,
        [](const std::string&) {});
    configuration.auditLog->open();
    const std::string body = R"({"value":")" + std::string(kSize, 'w') + "\"}";
    measure(state, "Write30MiBAudited", configuration, "POST", path, std::nullopt, body,
            body.size());
    configuration.auditLog->close();
    std::filesystem::remove_all(folder);
}
BENCHMARK(Write30MiBAudited)->Unit(benchmark::kMillisecond)->Iterations(2);

// The Server's description of 10,000 endpoints with an extra attribute, built in the answer: its
// peak as a multiple of the document, the answer as it grows and what the builder holds.
void Description10000(benchmark::State& state) {
    ServerConfiguration configuration;
    configuration.readAttributes.push_back("unit");
    configuration.descriptionPath = "/.openapi";
    std::vector<std::shared_ptr<korvane::model::GenericElement>> elements;
    for (int i = 0; i < 10000; ++i) {
        const std::string path = "/plant/line" + std::to_string(i % 10) + "/e" + std::to_string(i);
        elements.push_back(korvane::model::GenericElement::create(
            path, {.attributes = {{"unit", std::string("degC")}}}));
        configuration.endpoints[path].element = elements.back();
        configuration.addEndpointDirectories(path);
    }
    configuration.bindEndpoints();
    measure(state, "Description10000", configuration, "GET", "/.openapi", std::nullopt, {}, 0);
}
BENCHMARK(Description10000)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    korvane::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [name, ratio] : peakRatios) {
        std::printf("%s: peak heap / request size = %.3f (goal: at most 3)\n", name.c_str(), ratio);
    }
    benchmark::Shutdown();
    return reporter.failed() ? 1 : 0;
}
