// A key set that the identity provider publishes at an HTTPS address, directly ("jwksUri") or
// named by its discovery document ("openidConfigurationUri"), fetched on a thread of its own so
// that no request waits for the network.
//
//     RemoteKeySet keys(source, [this](const std::string& text) { return build(text); });
//     keys.start(log);       // the first fetch starts; logs every change and failure
//     std::shared_ptr<const KeyTable> table = keys.current(); // per request; null until a set
//     keys.requestFetch();   // a token names a key the set lacks: refetch, at most once per 30 s
//     keys.keysMissing();    // a token came while there are no keys: the same, unless a fetch runs
//     keys.stop();           // at once, even during a slow answer or lookup; also on destruction
//
// A fetched set is built into a new key table and published by swapping the pointer in a
// KeyTableCell (KeyTable.hpp), as a key set file's is. The set is fetched again when the answer's
// Cache-Control max-age runs out (bounded to 5 minutes ... 24 hours, 1 hour without one). A
// failed fetch keeps the keys in use and is retried after 2 s, 4 s, 8 s ... up to the refresh
// interval, or up to 30 s while there are no keys at all, each wait shortened by up to a fifth
// at random so that many Servers do not ask together; each kind of failure is logged once until
// a fetch succeeds again. A fetch requested while one runs follows it at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "verification/AbstractTokenVerification.hpp"
#include "verification/HttpsAddress.hpp"
#include "verification/HttpsFetch.hpp"
#include "verification/KeyTable.hpp"

namespace korvane::plugins::webService {

// When a fetched key set is fetched again; tests shorten it.
struct RefreshTiming {
    std::chrono::milliseconds refresh{std::chrono::hours(1)}; // without max-age
    std::chrono::milliseconds shortestRefresh{std::chrono::minutes(5)};
    std::chrono::milliseconds longestRefresh{std::chrono::hours(24)};
    std::chrono::milliseconds firstRetry{std::chrono::seconds(2)};
    // The longest wait between retries while there are no keys.
    std::chrono::milliseconds retryWithoutKeys{std::chrono::seconds(30)};
    std::chrono::milliseconds unknownKeyGap{std::chrono::seconds(30)};
};

class RemoteKeySet {
public:
    // Builds a table from a key set's text; throws std::exception with the reason it cannot.
    using Builder = std::function<KeyTable(const std::string& text)>;

    struct Source {
        // The key set, or with `discovery` the discovery document that names it.
        HttpsAddress address;
        bool discovery = false;
        // The issuer that a discovery document must name.
        std::string issuer = {};
        FetchSettings fetch = {};
    };

    RemoteKeySet(Source source, Builder builder, RefreshTiming timing = {});
    ~RemoteKeySet();
    RemoteKeySet(const RemoteKeySet&) = delete;
    RemoteKeySet& operator=(const RemoteKeySet&) = delete;

    void start(LogLine log);
    void stop();
    std::shared_ptr<const KeyTable> current() const { return table.load(); }
    const KeySourceHealth& health() const { return health_; }
    // A token named a key the set lacks: fetches at once (after the fetch that runs, if one
    // does), unless a request did so less than `unknownKeyGap` ago or the fetching is stopped.
    // Safe from any thread; takes no lock unless it asks for a fetch.
    void requestFetch() const;
    // A token came while there are no keys: as requestFetch, but nothing while a fetch runs,
    // which is the one the token waits for.
    void keysMissing() const;

private:
    // The io_context, its thread and the handlers that fetch.
    struct Loop;
    void fetched(const std::string& body);
    // Counts and logs a failed fetch; never throws.
    void failed(std::string_view kind, const char* cause) noexcept;
    std::chrono::milliseconds refreshAfter(const std::optional<std::chrono::seconds>& maxAge) const;

    const Source source;
    const Builder builder;
    const RefreshTiming timing;
    KeyTableCell table;
    KeySourceHealth health_;
    LogLine log;
    // The SHA-256 of the set in use, which tells a changed set from the same one fetched again.
    std::array<unsigned char, 32> lastDigest{};
    // The kinds of failure logged since the last good fetch.
    std::set<std::string> logged;
    // Steady-clock ticks before which a request asks for no fetch.
    mutable std::atomic<std::int64_t> nextRequestedFetch{0};
    // Set by a request for a fetch, cleared when a fetch starts.
    mutable std::atomic<bool> fetchRequested{false};
    std::atomic<bool> running{false};
    // Whether a fetch runs now.
    std::atomic<bool> fetching{false};
    // Last, so that the fetching stops before the rest goes.
    std::unique_ptr<Loop> loop;
};

} // namespace korvane::plugins::webService
