/*
 * Turns the JSON object of the live value settings into a LiveSettings, beginning with the
 * defaults and replacing those that are named. Numbers pass through one strict reader, which
 * answers nothing for a bad value; the caller then throws with its own text and the member's
 * location. The first bad or unknown member ends the reading, so a caller gets either complete
 * settings or an exception.
 */
#include "live/LiveSettings.hpp"

#include <korvane/config/unknown_parameter_error.hpp>

#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane::plugins::webService {

namespace decoder = korvane::utils::json::decoder;

namespace {

[[noreturn]] void fail(const decoder::Location& location, const std::string& message) {
    decoder::throwWithLocation(location, std::runtime_error(message));
}

// A whole number from `least` to `most`, written without fraction or exponent; nothing otherwise.
std::optional<std::uint32_t> readWhole(const decoder::Value& value, std::uint32_t least,
                                       std::uint32_t most) {
    if (value.getType() != decoder::Value::Type::number)
        return std::nullopt;
    const std::string_view text = value.parseNumberString();
    std::uint32_t number = 0;
    // from_chars takes no sign for an unsigned number and stops at the first character that is no
    // digit, so the end must be the text's end: "1.5" stops at the point, "1e3" at the "e", and
    // both are refused. A value over 4294967295 comes back as an error rather than wrapped.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc{} || end != text.data() + text.size() || number < least || number > most)
        return std::nullopt;
    return number;
}

} // namespace

LiveSettings readLiveSettings(const decoder::Value& value) {
    if (value.getType() != decoder::Value::Type::object)
        fail(value.location(), "\"liveValues\" of web service server must be an object");
    LiveSettings settings;
    for (auto& [name, member] : value.asObject()) {
        if (name == "samplingInterval") {
            const auto milliseconds = readWhole(member, 50, 3'600'000);
            if (!milliseconds)
                fail(member.location(), "\"samplingInterval\" of \"liveValues\" of web service "
                                        "server must be a whole number of milliseconds from 50 "
                                        "to 3600000");
            settings.samplingInterval = std::chrono::milliseconds(*milliseconds);
        } else if (name == "maxStreams") {
            const auto streams = readWhole(member, 1, 100'000);
            if (!streams)
                fail(member.location(), "\"maxStreams\" of \"liveValues\" of web service server "
                                        "must be a whole number from 1 to 100000");
            settings.maxStreams = *streams;
        } else if (name == "heartbeat") {
            // Zero is out of range: it would make a heartbeat due on every pass of an idle stream.
            const auto seconds = readWhole(member, 1, 3600);
            if (!seconds)
                fail(member.location(), "\"heartbeat\" of \"liveValues\" of web service server "
                                        "must be a whole number of seconds from 1 to 3600");
            settings.heartbeat = std::chrono::seconds(*seconds);
        } else if (name == "maxDuration") {
            const auto seconds = readWhole(member, 1, 604'800);
            if (!seconds)
                fail(member.location(), "\"maxDuration\" of \"liveValues\" of web service server "
                                        "must be a whole number of seconds from 1 to 604800");
            settings.maxDuration = std::chrono::seconds(*seconds);
        } else {
            // A misspelt name is an error rather than a default kept unnoticed; stalledLimit and
            // retry have no member here, so naming them ends here too.
            korvane::config::throwUnknownParameterError(name);
        }
    }
    return settings;
}

} // namespace korvane::plugins::webService
