#include <utility>

#include "verification/RemoteKeySet.hpp"

#include <algorithm>
#include <new>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>
#include <picojson.h>

#include "text/LogText.hpp"

namespace korvane::plugins::webService {

namespace asio = boost::asio;
using korvane::text::quotedForLog;

namespace {

std::int64_t steadyTicks() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

// The text of a member of a discovery document; throws FetchError when it is missing or no text.
std::string documentText(const picojson::object& document, const std::string& name) {
    const auto it = document.find(name);
    if (it == document.end() || !it->second.is<std::string>()) {
        throw FetchError("discovery",
                         "the discovery document has no " + quotedForLog(name) + " text");
    }
    return it->second.get<std::string>();
}

picojson::value parsedJson(const std::string& text) {
    picojson::value value;
    const std::string error = picojson::parse(value, text);
    if (!error.empty()) {
        throw FetchError("JSON", "not JSON: " + error.substr(0, error.find('\n')));
    }
    return value;
}

std::array<unsigned char, 32> digestOf(const std::string& text) {
    std::array<unsigned char, 32> digest{};
    EVP_Digest(text.data(), text.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    return digest;
}

} // namespace

struct RemoteKeySet::Loop {
    explicit Loop(const NameLookup& lookup) : lookups(lookup) {}

    // Before the io_context, whose coroutines use it until they go.
    NameLookups lookups;
    asio::io_context io;
    asio::steady_timer wake{io};
    std::thread thread;
    bool spawned = false;
    std::minstd_rand random{std::random_device{}()};

    // The wait shortened by up to a fifth, at random.
    std::chrono::milliseconds jittered(std::chrono::milliseconds wait) {
        std::uniform_int_distribution<std::chrono::milliseconds::rep> fifth(0, wait.count() / 5);
        return wait - std::chrono::milliseconds(fifth(random));
    }

    // Fetches, then waits for the next refresh or retry, or for a request to wake it. Nothing
    // ends it but the io_context's end: any failure, a shortage of memory too, is a failed fetch.
    static asio::awaitable<void> run(RemoteKeySet& keys) {
        std::chrono::milliseconds interval = keys.timing.refresh;
        std::chrono::milliseconds retry = keys.timing.firstRetry;
        for (;;) {
            keys.fetchRequested.store(false);
            keys.fetching.store(true);
            std::chrono::milliseconds wait = retry;
            bool fetched = false;
            // The fetch has ended before its failure is told, so that a request refused for want
            // of keys once the failure shows asks for the next fetch.
            const auto fail = [&keys](std::string_view kind, const char* cause) {
                keys.fetching.store(false);
                keys.failed(kind, cause);
            };
            try {
                interval = co_await refresh(keys);
                fetched = true;
            } catch (const FetchError& error) {
                fail(error.kind, error.what());
            } catch (const std::exception& error) {
                fail("other", error.what());
            } catch (...) {
                fail("other", "an unknown failure");
            }
            keys.fetching.store(false);
            if (fetched) {
                wait = interval;
                retry = keys.timing.firstRetry;
            } else {
                const auto longest =
                    keys.current() ? interval : std::min(interval, keys.timing.retryWithoutKeys);
                wait = keys.loop->jittered(std::min(retry, longest));
                retry = std::min(retry * 2, longest);
            }
            if (keys.fetchRequested.load()) {
                continue;
            }
            keys.health_.refreshDue(std::chrono::system_clock::now() + wait);
            keys.loop->wake.expires_after(wait);
            boost::system::error_code woken;
            try {
                co_await keys.loop->wake.async_wait(
                    asio::redirect_error(asio::use_awaitable, woken));
            } catch (...) {
                // No memory for the wait: the next fetch comes at once, and fails or not.
            }
        }
    }

    static asio::awaitable<std::chrono::milliseconds> refresh(RemoteKeySet& keys) {
        HttpsAddress at = keys.source.address;
        if (keys.source.discovery) {
            const FetchedDocument document =
                co_await fetchDocument(at, keys.source.fetch, keys.loop->lookups);
            const picojson::value value = parsedJson(document.body);
            if (!value.is<picojson::object>()) {
                throw FetchError("JSON", "the discovery document is no JSON object");
            }
            const auto& members = value.get<picojson::object>();
            const std::string issuer = documentText(members, "issuer");
            if (issuer != keys.source.issuer) {
                throw FetchError("issuer", "the discovery document names the issuer " +
                                               quotedForLog(issuer) + ", not the configured " +
                                               quotedForLog(keys.source.issuer));
            }
            const std::string jwksUri = documentText(members, "jwks_uri");
            try {
                at = parseHttpsAddress(jwksUri);
            } catch (const std::runtime_error& e) {
                throw FetchError("discovery",
                                 "its \"jwks_uri\" " + quotedForLog(jwksUri) + ": " + e.what());
            }
        }
        FetchedDocument set;
        try {
            set = co_await fetchDocument(at, keys.source.fetch, keys.loop->lookups);
        } catch (const FetchError& error) {
            if (!keys.source.discovery) {
                throw;
            }
            throw FetchError(error.kind, "from " + quotedForLog(at.text) + ": " + error.what());
        }
        keys.fetched(set.body);
        co_return keys.refreshAfter(set.maxAge);
    }
};

RemoteKeySet::RemoteKeySet(Source source, Builder builder, RefreshTiming timing)
    : source(std::move(source)), builder(std::move(builder)), timing(timing),
      health_(this->source.address.text), loop(std::make_unique<Loop>(this->source.fetch.lookup)) {}

RemoteKeySet::~RemoteKeySet() {
    stop();
}

void RemoteKeySet::start(LogLine logLine) {
    stop();
    log = losingFailedLines(std::move(logLine));
    loop->io.restart();
    if (!loop->spawned) {
        loop->spawned = true;
        // The first thing the loop does.
        fetching.store(true);
        asio::co_spawn(loop->io, Loop::run(*this), asio::detached);
    }
    loop->thread = std::thread([this] {
        for (;;) {
            try {
                loop->io.run();
                return;
            } catch (...) {
                // A handler that throws ends run(); the loop goes on with the next one.
            }
        }
    });
    running.store(true);
}

void RemoteKeySet::stop() {
    running.store(false);
    if (!loop->thread.joinable()) {
        return;
    }
    loop->io.stop();
    loop->thread.join();
}

void RemoteKeySet::keysMissing() const {
    if (!fetching.load(std::memory_order_relaxed)) {
        requestFetch();
    }
}

void RemoteKeySet::requestFetch() const {
    if (!running.load(std::memory_order_relaxed)) {
        return;
    }
    std::int64_t allowed = nextRequestedFetch.load(std::memory_order_relaxed);
    const std::int64_t now = steadyTicks();
    if (now < allowed) {
        return;
    }
    const auto gap =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timing.unknownKeyGap);
    if (!nextRequestedFetch.compare_exchange_strong(allowed, now + gap.count())) {
        return;
    }
    // Seen by the fetch loop after a fetch that is running now, or else it cuts the wait short.
    fetchRequested.store(true);
    asio::post(loop->io, [this] { loop->wake.cancel(); });
}

void RemoteKeySet::fetched(const std::string& body) {
    const auto digest = digestOf(body);
    if (digest == lastDigest && current()) {
        health_.loaded(current()->verifiers.size());
        logged.clear();
        return;
    }
    parsedJson(body);
    std::shared_ptr<const KeyTable> next;
    try {
        next = std::make_shared<const KeyTable>(builder(body));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw FetchError("keys", e.what());
    }
    lastDigest = digest;
    logged.clear();
    health_.loaded(next->verifiers.size());
    publishKeyTable(table, std::move(next), log,
                    "key set " + quotedForLog(source.address.text) + " fetched");
}

void RemoteKeySet::failed(std::string_view kind, const char* cause) noexcept {
    health_.failed(KeySourceHealth::failureOf(kind));
    try {
        if (!logged.emplace(kind).second) {
            return;
        }
        log("key set " + quotedForLog(source.address.text) + " not fetched (" + std::string(kind) +
            "): " + cause +
            (current() ? "; the keys in use stay" : "; no keys yet, tokens are refused"));
    } catch (...) {
        // Short of memory, or the log failed: the line is lost, the fetching goes on.
    }
}

std::chrono::milliseconds
RemoteKeySet::refreshAfter(const std::optional<std::chrono::seconds>& maxAge) const {
    if (!maxAge) {
        return timing.refresh;
    }
    return std::clamp<std::chrono::milliseconds>(*maxAge, timing.shortestRefresh,
                                                 timing.longestRefresh);
}

} // namespace korvane::plugins::webService
