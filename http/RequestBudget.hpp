// How many requests each client may make: a token bucket per client, refilled at `perSecond` up
// to `burst`, in a table of fixed size made when the Server is prepared. A client not in the table
// takes the place of the one seen least recently in its shard, so a flood of new clients cannot
// grow it (a client pushed out starts again with a full bucket). The table is split into shards by
// the key's hash, each under a small mutex held only to update one bucket: requests of different
// clients seldom meet on one, and nothing is allocated.
//
//     RequestBudget budget({.perSecond = 10, .burst = 20, .by = RequestBudget::Key::subject});
//     const RequestBudget::Client client{.by = RequestBudget::Key::subject, .name = sub};
//     if (const auto wait = budget.charge(client, 1, RequestBudget::Clock::now()))
//         ...;                                  // refused: one request again in *wait seconds
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace korvane::plugins::webService {

class RequestBudget {
public:
    using Clock = std::chrono::steady_clock;
    // What names a client: its token's "sub" (the address for a request without a valid token),
    // or the client's address alone.
    enum class Key { subject, client };

    // One client: a subject and an address of the same text are two clients, so that a token
    // cannot spend (or be spent by) the budget of the address its "sub" names.
    struct Client {
        Key by = Key::client;
        std::string_view name = {};
    };

    struct Settings {
        double perSecond = 0;
        std::uint32_t burst = 0;
        Key by = Key::subject;
    };

    static constexpr std::size_t kShards = 256;
    static constexpr std::size_t kSlotsPerShard = 16;
    static constexpr std::size_t kCapacity = kShards * kSlotsPerShard;

    explicit RequestBudget(const Settings& settings);

    const Settings& settings() const { return settings_; }

    // Takes `units` requests from the client's bucket when it has at least one: a batch larger
    // than what is left passes and leaves the bucket in debt, so that its endpoints still count.
    // Returns nothing when the request may go on, else the whole seconds until the client has one
    // request again.
    std::optional<std::chrono::seconds> charge(const Client& client, std::uint32_t units,
                                               Clock::time_point now) const;
    // Takes `units` more for a request already let through (the endpoints of a batch found only
    // once its body has come).
    void take(const Client& client, std::uint32_t units, Clock::time_point now) const;

    // How many clients the table holds now; never more than kCapacity.
    std::size_t clients() const;

private:
    struct Slot {
        std::uint64_t key = 0; // the client's hash; 0: free
        double tokens = 0;
        Clock::rep seen = 0; // when the bucket was last filled up to now
    };
    struct Shard {
        std::mutex lock;
        std::array<Slot, kSlotsPerShard> slots{};
    };

    // The client's bucket, filled up to `now`; under the shard's lock.
    Slot& bucket(Shard& shard, std::uint64_t key, Clock::time_point now) const;
    static std::uint64_t keyOf(const Client& client);

    Settings settings_;
    std::unique_ptr<Shard[]> shards_;
};

struct RequestContext;

// A request past its client's budget; answered 429 with Retry-After.
struct BudgetExceeded {
    std::chrono::seconds retryAfter;
};

// Charges one request to its client's budget, when the Server has one; throws BudgetExceeded past
// it. Nothing is charged again for a request charged when it was shown on its head.
void chargeRequestBudget(const RequestContext& request);
// Takes `units` more for a request let through: the other endpoints of a batch, found on its head
// (`onHead`, taken once like the charge) or in its body.
void addToRequestBudget(const RequestContext& request, std::size_t units, bool onHead);

} // namespace korvane::plugins::webService
