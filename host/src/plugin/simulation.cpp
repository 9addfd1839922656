/*
 * Computes a simulated signal's offset and its bad spells from the time alone, so equal times give
 * equal results, and maps names to the wave kinds.
 */
#include <korvane/model/simulation.hpp>

#include <cmath>
#include <numbers>

namespace korvane::model {

double Simulation::offsetAt(double seconds) const {
    // Where in its cycle the time falls, from 0 up to 1.
    const double phase = seconds / period - std::floor(seconds / period);
    switch (kind) {
    case Kind::sine:
        return amplitude * std::sin(2 * std::numbers::pi * phase);
    case Kind::ramp:
        return amplitude * phase;
    case Kind::square:
        return phase < 0.5 ? amplitude : -amplitude;
    }
    return 0;
}

bool Simulation::badAt(double seconds) const {
    if (badEvery <= 0 || badFor <= 0)
        return false;
    // The bad spell ends each cycle: with badEvery 10 and badFor 2, second 18 leaves 8, which is
    // bad, while 17 leaves 7.
    return std::fmod(seconds, badEvery) >= badEvery - badFor;
}

std::optional<Simulation::Kind> parseSimulationKind(std::string_view name) noexcept {
    if (name == "sine")
        return Simulation::Kind::sine;
    if (name == "ramp")
        return Simulation::Kind::ramp;
    if (name == "square")
        return Simulation::Kind::square;
    return std::nullopt;
}

} // namespace korvane::model
