// Decodes one large JSON document (an array of 100,000 small objects) with the host's
// streaming decoder and with picojson's parser, reading every value in both, and prints how
// many times faster ours is.
#include <korvane/utils/io/memory_input_stream.hpp>
#include <korvane/utils/json/decoder.hpp>

#include "common/RatioReporter.hpp"

#include <benchmark/benchmark.h>
#include <picojson.h>

#include <cstdio>
#include <string>

namespace {

using namespace korvane::utils;

// Built on the first call and kept until the program ends, so both benchmarks parse the same
// bytes; they call it before their timed loops, which keeps the building out of the figures.
const std::string& document() {
    static const std::string text = [] {
        std::string out = "[";
        for (int i = 0; i < 100000; ++i) {
            if (i != 0)
                out += ",\n";
            out += R"({"id": )" + std::to_string(i) + R"(, "name": "element )" + std::to_string(i) +
                   R"(", "value": )" + std::to_string(i * 0.25) +
                   R"(, "good": true, "unit": "degC \u00b0", "tags": ["a", "b"], "extra": null})";
        }
        return out + "]";
    }();
    return text;
}

// Reads every value of the decoder's walk so that nothing is skipped unread.
std::size_t consume(const json::decoder::Value& value) {
    using Type = json::decoder::Value::Type;
    // Each kind of value adds something cheap that depends on what was read, and arrays and
    // objects add up their members by recursion.
    switch (value.getType()) {
    case Type::null:
        value.asNull();
        return 1;
    case Type::boolean:
        return value.asBoolean() ? 1 : 0;
    case Type::number:
        return value.parseNumberString().size();
    case Type::string:
        return value.asString<std::string_view>().size();
    case Type::array: {
        std::size_t total = 0;
        for (auto& element : value.asArray())
            total += consume(element);
        return total;
    }
    case Type::object: {
        std::size_t total = 0;
        for (auto& member : value.asObject())
            total += member.name.size() + consume(member.value);
        return total;
    }
    }
    return 0;
}

// Walks the finished tree in the same way, but its sum is not comparable with the decoder's: a
// number adds the low three bits of its integer part, so 9.75 gives 9 & 7 = 1, not a text length.
std::size_t consume(const picojson::value& value) {
    if (value.is<picojson::null>())
        return 1;
    if (value.is<bool>())
        return value.get<bool>() ? 1 : 0;
    if (value.is<double>())
        return static_cast<std::size_t>(value.get<double>()) & 7;
    if (value.is<std::string>())
        return value.get<std::string>().size();
    if (value.is<picojson::array>()) {
        std::size_t total = 0;
        for (const auto& element : value.get<picojson::array>())
            total += consume(element);
        return total;
    }
    // The tests above have returned for the other kinds, so what is left is an object.
    std::size_t total = 0;
    for (const auto& [name, member] : value.get<picojson::object>())
        total += name.size() + consume(member);
    return total;
}

void decoder(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        // Stream and document are made anew for each iteration, because a walk reads the input to
        // its end.
        io::MemoryInputStream<char> in(text.data(), text.data() + text.size());
        json::decoder::Document json(in);
        // The sum is not used otherwise, so without this the compiler could drop the reading that
        // is to be timed.
        benchmark::DoNotOptimize(consume(json.read()));
        json.finish();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void picojsonParser(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        picojson::value value;
        // Parsing builds the whole tree first; an empty string means success, and an error marks
        // the run as failed, which ends in exit status 1.
        const std::string error = picojson::parse(value, text);
        if (!error.empty())
            state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(consume(value));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

} // namespace

// The reporter keeps times in the unit registered here, and main prints them as ms, so both
// benchmarks need kMillisecond.
BENCHMARK(decoder)->Unit(benchmark::kMillisecond);
BENCHMARK(picojsonParser)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The CPU time per iteration: steadier than wall time on a shared machine.
    korvane::bench::RatioReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // picojson is the numerator, so 300 ms against 100 ms prints 3.00, the host decoder being
    // three times faster. Nothing is printed when either figure is missing, as when a filter
    // leaves one benchmark out.
    if (const auto f = reporter.figures("picojsonParser", "decoder"))
        std::printf("JSON decoding, %zu bytes: host decoder %.2f ms CPU, picojson %.2f ms CPU, "
                    "picojson/host = %.2f\n",
                    document().size(), f->denominator, f->numerator, f->numerator / f->denominator);
    return reporter.failed() ? 1 : 0;
}
