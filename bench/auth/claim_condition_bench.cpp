// Cost of judging one claim condition against a token's payload, by the way the condition names
// its claim: a top-level claim, a pointer into nested objects (one and two levels down), a scope
// text taken word by word, and a long list of groups against a long list of accepted ones. Each
// row counts the heap allocations of its matches; the goal is none, whatever the form of the
// name, so that judging a request allocates nothing for its claims.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <picojson.h>

#include <korvane/utils/io/memory_input_stream.hpp>
#include <korvane/utils/json/decoder.hpp>

#include "auth/ClaimCondition.hpp"
#include "common/RatioReporter.hpp"

// This file's operator new takes its memory from malloc, so its operator delete gives it back with
// free; the compiler, seeing both inlined, would take that for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Allocations made through the global operator new since the program started.
std::size_t allocations = 0;

} // namespace

void* operator new(std::size_t size) {
    ++allocations;
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

namespace {

using korvane::plugins::webService::ClaimCondition;

ClaimCondition conditionFrom(const std::string& json) {
    korvane::utils::io::MemoryInputStream<char> stream(json.data(), json.data() + json.size());
    korvane::utils::json::decoder::Document document(stream);
    return ClaimCondition::load(document.readAsObject());
}

// A payload laid out as a Keycloak access token's, with a scope text of an ordinary length.
const picojson::object& payload() {
    static const picojson::object claims = [] {
        picojson::value value;
        picojson::parse(value, R"({
            "iss": "https://sso.plant.example/realms/plant", "sub": "8c3b1f5e", "azp": "plant-web",
            "roles": ["viewer", "engineer"],
            "realm_access": {"roles": ["offline_access", "uma_authorization", "engineer"]},
            "resource_access": {"account": {"roles": ["manage-account", "view-profile"]},
                                "plant-web": {"roles": ["viewer", "engineer"]}},
            "scope": "openid email profile plant.read plant.write"})");
        return value.get<picojson::object>();
    }();
    return claims;
}

// A group's object ID as Microsoft's tokens name it, different for each number.
std::string groupId(int number) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-6c67-4c5b-b112-36a304b66dad", 0x1000u + number);
    return text;
}

void judge(benchmark::State& state, const std::string& condition,
           const picojson::object& claims = payload()) {
    const ClaimCondition judged = conditionFrom(condition);
    const std::size_t before = allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(judged.matches(claims));
    }
    const std::size_t made = allocations - before;
    state.counters["allocations_per_match"] =
        static_cast<double>(made) / static_cast<double>(state.iterations());
    if (!judged.matches(claims)) {
        state.SkipWithError("the condition does not match");
    } else if (made != 0) {
        state.SkipWithError("matching allocates");
    }
}

void TopLevelName(benchmark::State& state) {
    judge(state, R"({"roles": ["operator", "engineer"]})");
}
BENCHMARK(TopLevelName);

void PointerOneLevel(benchmark::State& state) {
    judge(state, R"({"/realm_access/roles": ["operator", "engineer"]})");
}
BENCHMARK(PointerOneLevel);

void PointerTwoLevels(benchmark::State& state) {
    judge(state, R"({"/resource_access/plant-web/roles": ["operator", "engineer"]})");
}
BENCHMARK(PointerTwoLevels);

void ScopeWords(benchmark::State& state) {
    judge(state, R"({"scope": ["plant.write"]})");
}
BENCHMARK(ScopeWords);

// A token with 200 groups, the last of them one of the 50 a rule accepts.
void ManyGroups(benchmark::State& state) {
    picojson::array groups;
    for (int n = 0; n < 200; ++n) {
        groups.emplace_back(groupId(n));
    }
    std::string accepted;
    for (int n = 199; n < 199 + 50; ++n) {
        accepted += (accepted.empty() ? "\"" : ", \"") + groupId(n) + "\"";
    }
    judge(state, R"({"groups": [)" + accepted + "]}", {{"groups", picojson::value(groups)}});
}
BENCHMARK(ManyGroups);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    korvane::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Goal: a nested name costs a few lookups more than a top-level one, not an order more.
    for (const char* row : {"PointerOneLevel", "PointerTwoLevels", "ScopeWords"}) {
        if (const auto f = reporter.figures(row, "TopLevelName")) {
            std::printf("%s / TopLevelName: %.2f\n", row, f->numerator / f->denominator);
        }
    }
    benchmark::Shutdown();
    return reporter.failed() ? 1 : 0;
}
