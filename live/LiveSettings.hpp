#pragma once

#include <korvane/utils/json/decoder.hpp>

#include <chrono>
#include <cstddef>

namespace korvane::plugins::webService {

// The "liveValues" member of a Server: how often the watched endpoints are read, how many
// streams may be open at once, how often an idle stream shows it is alive, and how long one may
// last. Read once, while the Server is configured; only read after.
//
//     "liveValues": { "samplingInterval": 500, "maxStreams": 256, "heartbeat": 15,
//                     "maxDuration": 3600 }
struct LiveSettings {
    std::chrono::milliseconds samplingInterval{500};
    std::size_t maxStreams = 256;
    std::chrono::seconds heartbeat{15};
    std::chrono::seconds maxDuration{3600};
    // How long a stream's client may take no bytes before the stream is closed.
    std::chrono::seconds stalledLimit{30};
    // When a client reconnects after its stream has gone; sent in every stream's first event.
    std::chrono::milliseconds retry{3000};
};

// Reads the member; every setting left out keeps its default. Throws with the member's location
// when a setting is not a whole number in its range or is unknown.
LiveSettings readLiveSettings(const korvane::utils::json::decoder::Value& value);

} // namespace korvane::plugins::webService
