// The Server's live value streams: each opened on its Sampler, with its events going to the kit's
// streamed answer of the request's connection, and an access log line when it ends.
//
//     SampledStreams streams(sampler, configuration);
//     configuration.liveStreams = &streams;         // request handling opens streams through it
#pragma once

#include "http/LiveStreams.hpp"
#include "http/ServerConfiguration.hpp"
#include "live/Sampler.hpp"

namespace korvane::plugins::webService {

class SampledStreams final : public LiveStreams {
public:
    SampledStreams(Sampler& sampler, const ServerConfiguration& configuration)
        : sampler_(sampler), configuration_(configuration) {}

    bool open(const RequestContext& request, std::vector<LiveEntry> entries, bool batch,
              std::optional<std::chrono::system_clock::time_point> expiry) const override;

private:
    Sampler& sampler_;
    const ServerConfiguration& configuration_;
};

} // namespace korvane::plugins::webService
