#pragma once

#include <optional>
#include <string_view>

namespace korvane::model {

// How the stand-in host changes an element's number value on its own, so that a model shows
// values that change without a client writing them. The value moves about the element's initial
// value: a sine wave, a ramp that climbs and starts again, or a square wave between two levels;
// and its quality may turn bad for a while, again and again.
//   "simulate": { "kind": "sine", "period": 10, "amplitude": 5 }
struct Simulation {
    enum class Kind { sine, ramp, square };

    Kind kind = Kind::sine;
    // Seconds per cycle; above 0.
    double period = 10;
    double amplitude = 1;
    // Every `badEvery` seconds the quality is bad for the last `badFor` of them; 0: never.
    double badEvery = 0;
    double badFor = 0;

    // What the value differs from the initial value by, `seconds` after the simulation started:
    // sine amplitude·sin(2π·t/period); ramp from 0 up to (not reaching) amplitude within each
    // period; square +amplitude in the first half of each period, -amplitude in the second.
    double offsetAt(double seconds) const;
    // Whether the quality is bad at that time.
    bool badAt(double seconds) const;
};

// The kind a model-file name ("sine", "ramp", "square") stands for, or nothing.
std::optional<Simulation::Kind> parseSimulationKind(std::string_view name) noexcept;

} // namespace korvane::model
