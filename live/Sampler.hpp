// A Server's live values sampler: on a thread of its own, it reads each endpoint that at least one
// stream watches once per sampling interval, through the endpoint's read handles and the same code
// that makes a GET's answer, and hands each changed object (a new value or quality of any read
// attribute) to every stream that watches it. However many streams watch an endpoint, it is read
// once per interval; a read that blocks holds up the sampling, never the threads that open
// streams or write to them.
//
//     Sampler sampler(settings, configuration.readAttributes, *configuration.liveMetrics);
//     sampler.start();
//     auto stream = sampler.open({{"temperature", &endpoint}}, false, sink, expiry, now);
//     if (!stream) ...                  // maxStreams are open: 503
//     sampler.stop();                   // every stream ends "server stopping"
#pragma once

#include "http/LiveMetrics.hpp"
#include "live/LiveSettings.hpp"
#include "live/LiveStream.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace korvane::plugins::webService {

class Sampler {
public:
    Sampler(const LiveSettings& settings, const std::vector<std::string>& readAttributes,
            LiveMetrics& metrics);
    // Stops it, as stop() does.
    ~Sampler();
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    // From a request's thread: a new stream, which the next pass gives its first event; none when
    // maxStreams are open or the sampler has stopped. The sink must outlive it or tell it first
    // that its client has gone.
    std::shared_ptr<LiveStream> open(std::vector<LiveStream::Entry> entries, bool batch,
                                     StreamSink& sink,
                                     std::optional<LiveClock::time_point> tokenExpiry,
                                     LiveClock::time_point now);

    // Starts the thread, which runs a pass every interval and as soon as a stream is opened.
    void start();
    // Ends the thread, then every stream with "server stopping"; nothing can be opened after.
    void stop();

    // One pass at `now`: the first events of the streams opened since the last, a read of every
    // watched endpoint when the interval has come (of the new streams' endpoints otherwise), the
    // changes handed on, heartbeats and ends. Called by the thread; tests call it themselves.
    void step(LiveClock::time_point now);

    // How many endpoints the streams watch, as of the last pass.
    std::size_t watchedEndpoints() const;

private:
    struct Watcher {
        LiveStream* stream;
        std::size_t index;
    };
    // An endpoint at least one stream watches: its object as last read, and who watches it.
    struct Watched {
        LiveObject object;
        std::vector<Watcher> watchers;
    };

    void run();
    void forget(LiveStream& stream);

    const LiveSettings& settings_;
    const std::vector<std::string>& readAttributes_;
    LiveMetrics& metrics_;

    // Taken by the threads that open streams, and never while an endpoint is read.
    std::mutex openMutex_;
    std::condition_variable wake_;
    std::vector<std::shared_ptr<LiveStream>> opened_;
    bool stopping_ = false;

    // The sampling state; taken by a pass, and by stop.
    mutable std::mutex stateMutex_;
    std::vector<std::shared_ptr<LiveStream>> streams_;
    // Taken from opened_ by a pass and not yet started: kept for the next pass should one fail.
    std::vector<std::shared_ptr<LiveStream>> starting_;
    std::unordered_map<const Endpoint*, Watched> watched_;
    std::optional<LiveClock::time_point> nextSample_;

    std::thread thread_;
};

} // namespace korvane::plugins::webService
