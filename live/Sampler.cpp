/*
 * Runs the passes that read endpoints and feed the streams. A request's thread puts a new stream
 * in opened_ and wakes the sampling thread; a pass moves it to starting_, reads what is needed,
 * hands changes to the streams already watching, starts the new ones and moves them to streams_,
 * then ticks them and drops those that ended. openMutex_ covers only the hand-over, so opening
 * does not wait for a read, while stateMutex_ is held for a whole pass. Where both are held,
 * stateMutex_ is taken first.
 */
#include "live/Sampler.hpp"

#include "http/Read.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

namespace korvane::plugins::webService {

// The settings and attribute names are kept by reference, so both must outlive the sampler.
Sampler::Sampler(const LiveSettings& settings, const std::vector<std::string>& readAttributes,
                 LiveMetrics& metrics)
    : settings_(settings), readAttributes_(readAttributes), metrics_(metrics) {}

Sampler::~Sampler() {
    stop();
}

std::shared_ptr<LiveStream> Sampler::open(std::vector<LiveStream::Entry> entries, bool batch,
                                          StreamSink& sink,
                                          std::optional<LiveClock::time_point> tokenExpiry,
                                          LiveClock::time_point now) {
    auto stream = std::make_shared<LiveStream>(std::move(entries), batch, sink, settings_, metrics_,
                                               now, tokenExpiry);
    {
        const std::lock_guard lock(openMutex_);
        // The limit is checked and the stream counted under one lock, so two requests cannot both
        // take the last place.
        if (stopping_ || metrics_.streamsOpen() >= settings_.maxStreams)
            return nullptr;
        metrics_.opened();
        opened_.push_back(stream);
    }
    wake_.notify_one();
    return stream;
}

void Sampler::start() {
    thread_ = std::thread(&Sampler::run, this);
}

void Sampler::run() {
    for (;;) {
        // A pass that fails (short of memory, or a read handle that throws what no read expects)
        // is given up, never the thread: the host goes on, and the next pass tries again.
        try {
            step(LiveClock::now());
        } catch (...) {
            metrics_.readFailed();
            if (!nextSample_)
                nextSample_ = LiveClock::now() + settings_.samplingInterval;
        }
        // Only this thread's passes set the next sample's time.
        const LiveClock::time_point next = *nextSample_;
        std::unique_lock lock(openMutex_);
        // A stream opened during the pass makes the condition true at once, so its wake-up is not
        // lost.
        wake_.wait_until(lock, next, [this] { return stopping_ || !opened_.empty(); });
        if (stopping_)
            return;
    }
}

void Sampler::stop() {
    {
        const std::lock_guard lock(openMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined before stateMutex_ is taken, which a running pass needs to finish. A second stop,
    // such as the destructor's, finds no thread and empty lists.
    if (thread_.joinable())
        thread_.join();
    std::vector<std::shared_ptr<LiveStream>> fresh;
    {
        const std::lock_guard lock(openMutex_);
        fresh.swap(opened_);
    }
    const std::lock_guard state(stateMutex_);
    for (const auto& stream : streams_)
        stream->end(LiveMetrics::End::serverStopping);
    for (const auto& stream : starting_)
        stream->end(LiveMetrics::End::serverStopping);
    for (const auto& stream : fresh)
        stream->end(LiveMetrics::End::serverStopping);
    streams_.clear();
    starting_.clear();
    watched_.clear();
}

void Sampler::step(LiveClock::time_point now) {
    const LiveClock::time_point began = LiveClock::now();
    const std::lock_guard state(stateMutex_);
    // The streams opened since the last pass stay in starting_ until they have started (or
    // ended), so that a pass that fails part-way leaves them to the next one.
    {
        const std::lock_guard lock(openMutex_);
        if (starting_.empty()) {
            starting_.swap(opened_);
        } else {
            starting_.insert(starting_.end(), std::make_move_iterator(opened_.begin()),
                             std::make_move_iterator(opened_.end()));
            opened_.clear();
        }
    }
    const std::vector<std::shared_ptr<LiveStream>>& fresh = starting_;
    const bool due = !nextSample_ || now >= *nextSample_;
    // The schedule keeps its beat when slightly late and skips missed samples when far behind:
    // with an interval of 500 and a sample set for 1000, a pass at 1010 sets 1500, one at 1600
    // sets 2100.
    if (due)
        nextSample_ = nextSample_ && now < *nextSample_ + settings_.samplingInterval
                          ? *nextSample_ + settings_.samplingInterval
                          : now + settings_.samplingInterval;

    // Each endpoint once, however many streams watch it; a failed read leaves its last object.
    std::unordered_map<const Endpoint*, LiveObject> read;
    const auto readOnce = [&](const Endpoint& endpoint) {
        // A failed read keeps its null entry, so the endpoint is not read again in this pass.
        const auto [place, first] = read.try_emplace(&endpoint);
        if (!first)
            return;
        try {
            place->second =
                std::make_shared<const std::string>(endpointJson(readAttributes_, endpoint));
        } catch (const std::exception&) {
            metrics_.readFailed();
        }
    };
    if (due)
        for (const auto& [endpoint, watched] : watched_)
            readOnce(*endpoint);
    // New streams' endpoints are read even between samples; one that others watch already passes
    // its change to them too.
    for (const auto& stream : fresh)
        for (std::size_t i = 0; i < stream->watchedCount(); ++i)
            readOnce(stream->watchedEndpoint(i));
    if (!read.empty())
        metrics_.sampled(read.size(), LiveClock::now() - began);

    for (auto& [endpoint, object] : read) {
        if (!object)
            continue;
        Watched& watched = watched_[endpoint];
        if (watched.object && *watched.object == *object)
            continue;
        // The new streams are not among the watchers yet, so they get this object in their first
        // event and not as a change as well.
        if (watched.object)
            for (const Watcher& watcher : watched.watchers)
                watcher.stream->changed(watcher.index, object);
        watched.object = std::move(object);
    }

    // Room is made first, so that moving a started stream over cannot fail and leave it to be
    // started twice.
    streams_.reserve(streams_.size() + starting_.size());
    while (!starting_.empty()) {
        LiveStream& stream = *starting_.back();
        try {
            std::vector<LiveObject> objects;
            objects.reserve(stream.watchedCount());
            for (std::size_t i = 0; i < stream.watchedCount(); ++i) {
                Watched& watched = watched_[&stream.watchedEndpoint(i)];
                watched.watchers.push_back({&stream, i});
                objects.push_back(watched.object);
            }
            // Null means no read of the endpoint has succeeded while it was watched, so there is
            // no first event to make.
            if (std::ranges::find(objects, nullptr) != objects.end())
                stream.end(LiveMetrics::End::readError);
            else
                stream.start(objects, now);
        } catch (...) {
            // Tried again from the start by the next pass.
            forget(stream);
            throw;
        }
        streams_.push_back(std::move(starting_.back()));
        starting_.pop_back();
    }

    for (const auto& stream : streams_)
        stream->tick(now);
    // Watchers hold plain pointers, so the stream is forgotten before the list lets go of it,
    // which may destroy it.
    std::erase_if(streams_, [this](const std::shared_ptr<LiveStream>& stream) {
        if (!stream->ended())
            return false;
        forget(*stream);
        return true;
    });
}

// Takes an ended stream off the endpoints it watched; an endpoint no stream watches is no
// longer read.
void Sampler::forget(LiveStream& stream) {
    for (std::size_t i = 0; i < stream.watchedCount(); ++i) {
        const auto place = watched_.find(&stream.watchedEndpoint(i));
        // A stream whose start failed part-way may have endpoints with no entry.
        if (place == watched_.end())
            continue;
        std::erase_if(place->second.watchers, [&](const Watcher& watcher) {
            return watcher.stream == &stream && watcher.index == i;
        });
        if (place->second.watchers.empty())
            watched_.erase(place);
    }
}

std::size_t Sampler::watchedEndpoints() const {
    // Waits for a pass under way, its reads included.
    const std::lock_guard state(stateMutex_);
    return watched_.size();
}

} // namespace korvane::plugins::webService
