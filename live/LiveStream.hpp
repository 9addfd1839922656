// One client's stream of live values: what it watches (one endpoint, or the entries of a batch as
// its query named them), the latest object of each entry that changed since its last event, and
// the text of its events. The sampler hands it each change; it writes an event whenever its sink
// can take one, so a slow client gets the latest object of each changed entry once it reads
// again, and what the stream holds is bounded by its entries, not by time.
//
//     std::shared_ptr<LiveStream> stream = sampler.open(entries, batch, sink, expiry, now);
//     // sampler thread: stream->start(objects, now), stream->changed(i, object),
//     //                 stream->tick(now), stream->end(cause)
//     // sink:           stream->writable(now), stream->clientGone()
#pragma once

#include "http/Endpoint.hpp"
#include "http/LiveMetrics.hpp"
#include "http/LiveStreams.hpp"
#include "live/LiveSettings.hpp"
#include "live/StreamSink.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane::plugins::webService {

// The clock of the sampler and of the streams' deadlines.
using LiveClock = std::chrono::steady_clock;
// An endpoint's JSON object as the sampler read it, shared by every stream that holds it.
using LiveObject = std::shared_ptr<const std::string>;

class LiveStream {
public:
    using Entry = LiveEntry;

    // `entries`: one for an endpoint's stream; a batch's in its query's order, duplicates
    // included. `tokenExpiry`: when the token it was opened with expires, on the same clock.
    LiveStream(std::vector<Entry> entries, bool batch, StreamSink& sink,
               const LiveSettings& settings, LiveMetrics& metrics, LiveClock::time_point opened,
               std::optional<LiveClock::time_point> tokenExpiry);
    LiveStream(const LiveStream&) = delete;
    LiveStream& operator=(const LiveStream&) = delete;

    // What it watches: each distinct name once, with its endpoint.
    std::size_t watchedCount() const { return watched_.size(); }
    const Endpoint& watchedEndpoint(std::size_t index) const { return *watched_[index].endpoint; }

    // From the sampler: the first event, from each watched entry's object in watched order.
    void start(std::span<const LiveObject> objects, LiveClock::time_point now);
    // From the sampler: a watched entry's new object, sent with the pass's other changes by the
    // next tick.
    void changed(std::size_t watchedIndex, LiveObject object);
    // From the sampler, every pass after the changes: what changed as one event, the heartbeat,
    // and the ends that come with time.
    void tick(LiveClock::time_point now);
    // Sends the end event, when the sink can take it, and closes the sink; once.
    void end(LiveMetrics::End cause);
    bool ended() const { return ended_.load(std::memory_order_acquire); }
    // Events handed to the sink so far, for the access log's line.
    std::uint64_t eventsSent() const;

    // From the sink: it can take bytes again.
    void writable(LiveClock::time_point now);
    // From the sink: its client has gone (clientGone) or stopped taking bytes (slowClient); the
    // sink is not used again once this returns.
    void clientGone(LiveMetrics::End cause = LiveMetrics::End::clientGone);

private:
    struct Watched {
        std::string name;
        // The name as a JSON text, the member name of a batch's change.
        std::string key;
        const Endpoint* endpoint;
        // The object of the last event that carried it, and its latest one since.
        LiveObject sent;
        LiveObject latest;
    };

    // Sends what is waiting if the sink can take it; notes when it could not. Under mutex_.
    void flush(LiveClock::time_point now);
    // Hands the sink an event (or, `event` false, a heartbeat).
    void send(std::string text, LiveClock::time_point now, bool event = true);
    bool changesWaiting() const;
    std::string changeData();
    void finish(LiveMetrics::End cause);

    const bool batch_;
    const LiveSettings& settings_;
    LiveMetrics& metrics_;
    const LiveClock::time_point opened_;
    const std::optional<LiveClock::time_point> tokenExpiry_;
    // Each entry of the query, as its index in watched_.
    std::vector<std::size_t> order_;

    mutable std::mutex mutex_;
    StreamSink* sink_;
    std::vector<Watched> watched_;
    // The watched entries that have a latest object, in the order they changed.
    std::vector<std::size_t> changed_;
    std::uint64_t nextId_ = 1;
    bool started_ = false;
    // The first event, until the sink takes it.
    std::optional<std::string> snapshot_;
    LiveClock::time_point lastSent_;
    // Since when the sink has not taken what the stream had for it.
    std::optional<LiveClock::time_point> blockedSince_;
    std::atomic<bool> ended_{false};
};

} // namespace korvane::plugins::webService
