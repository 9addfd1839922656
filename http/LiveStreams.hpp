// Where request handling opens live value streams: the Server's sampler, behind this small
// interface so that answering a request needs only the kit's streamed answer.
//
//     if (!configuration.liveStreams->open(request, std::move(entries), false, expiry))
//         ...                                            // as many streams as allowed: 503
#pragma once

#include "http/Endpoint.hpp"
#include "http/RequestContext.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace korvane::plugins::webService {

// An entry of a stream: the name the request gave it (the endpoint's path, or a batch item as
// its query named it) and the endpoint it names.
struct LiveEntry {
    std::string name;
    const Endpoint* endpoint;
};

class LiveStreams {
public:
    virtual ~LiveStreams() = default;

    // Opens a stream of `entries` (a batch's in its query's order) on the request's connection,
    // whose token expires at `expiry`; its events follow the head the caller answers with. False
    // when no more streams may be open now. Throws std::bad_alloc.
    virtual bool open(const RequestContext& request, std::vector<LiveEntry> entries, bool batch,
                      std::optional<std::chrono::system_clock::time_point> expiry) const = 0;
};

} // namespace korvane::plugins::webService
