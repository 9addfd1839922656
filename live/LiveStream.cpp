/*
 * Keeps one client's event stream: changes are only noted as they come and become text when the
 * sink can take it, the snapshot first, then one change event for the entries that differ from
 * what was last sent. The sampler and the sink may call in from different threads, so mutex_
 * guards the changing state, and the private helpers expect it held. A change handed over before
 * start is dropped. Once ended_ is set, by finish or clientGone, later calls leave the sink alone.
 */
#include "live/LiveStream.hpp"

#include "http/Read.hpp"
#include "live/EventText.hpp"

#include <algorithm>
#include <utility>

namespace korvane::plugins::webService {

namespace {

// The data of an end event: why, as a JSON text.
std::string_view endData(LiveMetrics::End cause) {
    switch (cause) {
    case LiveMetrics::End::tokenExpired:
        return "\"token expired\"";
    case LiveMetrics::End::maximumDuration:
        return "\"maximum duration\"";
    case LiveMetrics::End::serverStopping:
        return "\"server stopping\"";
    case LiveMetrics::End::readError:
        return "\"read error\"";
    // Neither cause has a text, as tick closes the sink of a stalled client without an end event
    // and clientGone drops it.
    case LiveMetrics::End::slowClient:
    case LiveMetrics::End::clientGone:
        break;
    }
    return {};
}

} // namespace

LiveStream::LiveStream(std::vector<Entry> entries, bool batch, StreamSink& sink,
                       const LiveSettings& settings, LiveMetrics& metrics,
                       LiveClock::time_point opened,
                       std::optional<LiveClock::time_point> tokenExpiry)
    : batch_(batch), settings_(settings), metrics_(metrics), opened_(opened),
      tokenExpiry_(tokenExpiry), sink_(&sink), lastSent_(opened) {
    order_.reserve(entries.size());
    for (Entry& entry : entries) {
        const auto same = std::ranges::find(watched_, entry.name, &Watched::name);
        // For a new name the find gives the end, so the index is the place the push below fills:
        // names a, b, a give order_ 0, 1, 0 and watched_ a, b.
        order_.push_back(static_cast<std::size_t>(same - watched_.begin()));
        if (same == watched_.end()) {
            std::string key = valueJson(entry.name);
            watched_.push_back({std::move(entry.name), std::move(key), entry.endpoint, {}, {}});
        }
    }
}

void LiveStream::start(std::span<const LiveObject> objects, LiveClock::time_point now) {
    const std::lock_guard lock(mutex_);
    if (ended() || started_)
        return;
    for (std::size_t i = 0; i < watched_.size(); ++i)
        watched_[i].sent = objects[i];
    // The same JSON a GET answers: the endpoint's object, or the batch's array in query order.
    std::string data;
    if (batch_) {
        data = "[";
        for (const std::size_t index : order_)
            data.append(data.size() > 1 ? "," : "").append(*watched_[index].sent);
        data.append("]");
    } else {
        data = *watched_.front().sent;
    }
    std::string text;
    appendEvent(text, "snapshot", nextId_++, data, settings_.retry);
    // Kept rather than sent at once, so that a sink that is full now gets it from a later flush.
    snapshot_ = std::move(text);
    started_ = true;
    flush(now);
}

void LiveStream::changed(std::size_t watchedIndex, LiveObject object) {
    const std::lock_guard lock(mutex_);
    if (ended() || !started_)
        return;
    // A latest object already there means the index is in changed_; a newer object only replaces
    // it, so an index is listed once.
    LiveObject& latest = watched_[watchedIndex].latest;
    if (!latest)
        changed_.push_back(watchedIndex);
    latest = std::move(object);
}

void LiveStream::writable(LiveClock::time_point now) {
    const std::lock_guard lock(mutex_);
    blockedSince_.reset();
    flush(now);
}

void LiveStream::tick(LiveClock::time_point now) {
    std::optional<LiveMetrics::End> cause;
    {
        const std::lock_guard lock(mutex_);
        if (ended())
            return;
        if (blockedSince_ && now - *blockedSince_ >= settings_.stalledLimit) {
            // Nothing can reach this client, not even its end.
            finish(LiveMetrics::End::slowClient);
            return;
        }
        flush(now);
        if (tokenExpiry_ && now >= *tokenExpiry_)
            cause = LiveMetrics::End::tokenExpired;
        else if (now - opened_ >= settings_.maxDuration)
            cause = LiveMetrics::End::maximumDuration;
        else if (started_ && !snapshot_ && !blockedSince_ &&
                 now - lastSent_ >= settings_.heartbeat) {
            if (sink_->canTake())
                send(std::string(kHeartbeatText), now, false);
            else
                blockedSince_ = now;
        }
    }
    // end locks mutex_ itself, so it is called after the block has let it go; it checks ended()
    // again in case the client went in between.
    if (cause)
        end(*cause);
}

void LiveStream::end(LiveMetrics::End cause) {
    const std::lock_guard lock(mutex_);
    if (ended())
        return;
    // What changed goes first, so that the end follows the latest values.
    flush(lastSent_);
    // Skipped when the sink is full, perhaps from the flush just made; the sink is closed either
    // way.
    if (!blockedSince_ && sink_->canTake()) {
        std::string text;
        appendEvent(text, "end", nextId_++, endData(cause));
        send(std::move(text), lastSent_);
    }
    finish(cause);
}

std::uint64_t LiveStream::eventsSent() const {
    const std::lock_guard lock(mutex_);
    return nextId_ - 1;
}

// Waits on mutex_ for a call that is using the sink; with ended_ set, no later call reaches the
// null pointer. A stream that has ended already is not counted again.
void LiveStream::clientGone(LiveMetrics::End cause) {
    const std::lock_guard lock(mutex_);
    sink_ = nullptr;
    if (!ended()) {
        ended_.store(true, std::memory_order_release);
        metrics_.ended(cause);
    }
}

void LiveStream::finish(LiveMetrics::End cause) {
    sink_->close();
    ended_.store(true, std::memory_order_release);
    metrics_.ended(cause);
}

bool LiveStream::changesWaiting() const {
    return !changed_.empty();
}

void LiveStream::flush(LiveClock::time_point now) {
    if (ended() || !started_ || (!snapshot_ && !changesWaiting()))
        return;
    if (!sink_->canTake()) {
        // The first refusal's time is kept, as tick measures stalledLimit from it.
        if (!blockedSince_)
            blockedSince_ = now;
        return;
    }
    blockedSince_.reset();
    if (snapshot_) {
        send(std::move(*snapshot_), now);
        snapshot_.reset();
        if (!changesWaiting())
            return;
        // The snapshot may have filled the sink; changes then stay as objects until it has room.
        if (!sink_->canTake()) {
            blockedSince_ = now;
            return;
        }
    }
    std::string data = changeData();
    if (data.empty())
        return;
    std::string text;
    appendEvent(text, "change", nextId_++, data);
    send(std::move(text), now);
}

// The data of a change event from the entries whose latest object differs from the one last
// sent (one that changed back has nothing to tell), in query order, each then marked sent; empty
// when none does.
std::string LiveStream::changeData() {
    // Indexes follow the names' first places in the query, so sorting gives query order whatever
    // order the changes came in.
    std::ranges::sort(changed_);
    std::string data;
    for (const std::size_t index : changed_) {
        Watched& entry = watched_[index];
        // Texts are compared, not pointers: with 1 sent, then 2 and 1 again before the sink could
        // take an event, nothing is told.
        if (*entry.latest != *entry.sent) {
            entry.sent = std::move(entry.latest);
            if (!batch_)
                data = *entry.sent;
            else
                data.append(data.empty() ? "{" : ",")
                    .append(entry.key)
                    .append(":")
                    .append(*entry.sent);
        }
        entry.latest.reset();
    }
    changed_.clear();
    if (batch_ && !data.empty())
        data.append("}");
    return data;
}

void LiveStream::send(std::string text, LiveClock::time_point now, bool event) {
    sink_->send(std::move(text));
    lastSent_ = now;
    if (event)
        metrics_.eventSent();
}

} // namespace korvane::plugins::webService
