/*
 * Counts each client's requests against a token bucket and turns an empty bucket into a
 * BudgetExceeded. A client is hashed to a key; the key's remainder picks the shard, and a scan of
 * the shard's slots finds the bucket or makes one. Buckets are refilled only when touched, from
 * the time passed since the last refill. Both free functions do nothing when the configuration has
 * no budget.
 */
#include "http/RequestBudget.hpp"

#include "http/RequestContext.hpp"
#include "http/ServerConfiguration.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>

namespace korvane::plugins::webService {

RequestBudget::RequestBudget(const Settings& settings)
    : settings_(settings), shards_(std::make_unique<Shard[]>(kShards)) {}

std::uint64_t RequestBudget::keyOf(const Client& client) {
    // A subject's hash is turned by a fixed odd constant, so that it is not the hash of the
    // address of the same text; 0 marks a free slot, so no client has it.
    constexpr std::uint64_t kSubject = 0x9e3779b97f4a7c15;
    const std::uint64_t hash = std::hash<std::string_view>{}(client.name);
    // A hash that comes out as 0 is raised to 1, since a slot with key 0 counts as free.
    return std::max<std::uint64_t>(client.by == Key::subject ? hash ^ kSubject : hash, 1);
}

RequestBudget::Slot& RequestBudget::bucket(Shard& shard, std::uint64_t key,
                                           Clock::time_point now) const {
    const Clock::rep at = now.time_since_epoch().count();
    Slot* oldest = &shard.slots[0];
    for (Slot& slot : shard.slots) {
        if (slot.key == key) {
            // Callers read the clock before they wait for the lock, so `now` may be earlier than
            // the last refill. Moving `seen` back would credit the same time twice.
            if (at > slot.seen) {
                const double elapsed =
                    std::chrono::duration<double>(Clock::duration(at - slot.seen)).count();
                // With 10 per second and a burst of 20, a bucket at -5 holds 0 after half a
                // second, and 20 after a long pause.
                slot.tokens =
                    std::min<double>(settings_.burst, slot.tokens + elapsed * settings_.perSecond);
                slot.seen = at;
            }
            return slot;
        }
        // Once a free slot is found no occupied one replaces it. The scan still runs to the end,
        // as the key may sit in a later slot.
        if (slot.key == 0 || (oldest->key != 0 && slot.seen < oldest->seen))
            oldest = &slot;
    }
    *oldest = {.key = key, .tokens = static_cast<double>(settings_.burst), .seen = at};
    return *oldest;
}

std::optional<std::chrono::seconds> RequestBudget::charge(const Client& client, std::uint32_t units,
                                                          Clock::time_point now) const {
    const std::uint64_t key = keyOf(client);
    Shard& shard = shards_[key % kShards];
    const std::lock_guard hold(shard.lock);
    Slot& slot = bucket(shard, key, now);
    // A refused request takes nothing, so trying again early does not lengthen the wait.
    if (slot.tokens >= 1) {
        slot.tokens -= units;
        return std::nullopt;
    }
    // At -3 tokens and 10 per second, 0.4 seconds are missing, rounded up to 1. The result is
    // never 0, because fewer than 1 token is left here.
    return std::chrono::seconds(
        static_cast<std::int64_t>(std::ceil((1 - slot.tokens) / settings_.perSecond)));
}

void RequestBudget::take(const Client& client, std::uint32_t units, Clock::time_point now) const {
    const std::uint64_t key = keyOf(client);
    Shard& shard = shards_[key % kShards];
    const std::lock_guard hold(shard.lock);
    bucket(shard, key, now).tokens -= units;
}

// Locks one shard after another, so the sum is not of a single instant. Slots are replaced but not
// freed, so idle clients count too.
std::size_t RequestBudget::clients() const {
    std::size_t count = 0;
    for (std::size_t i = 0; i < kShards; ++i) {
        const std::lock_guard hold(shards_[i].lock);
        count += static_cast<std::size_t>(std::ranges::count_if(
            shards_[i].slots, [](const Slot& slot) { return slot.key != 0; }));
    }
    return count;
}

void chargeRequestBudget(const RequestContext& request) {
    const RequestBudget* budget = request.configuration.requestBudget.get();
    if (budget == nullptr || request.budgetCharged)
        return;
    if (const auto wait = budget->charge(request.budgetClient, 1, RequestBudget::Clock::now()))
        throw BudgetExceeded{*wait};
}

void addToRequestBudget(const RequestContext& request, std::size_t units, bool onHead) {
    const RequestBudget* budget = request.configuration.requestBudget.get();
    if (budget == nullptr || units == 0 || (onHead && request.budgetCharged))
        return;
    // Capped before the cast, which would otherwise turn 2^32 + 1 units into 1.
    budget->take(request.budgetClient,
                 static_cast<std::uint32_t>(std::min<std::size_t>(units, UINT32_MAX)),
                 RequestBudget::Clock::now());
}

} // namespace korvane::plugins::webService
