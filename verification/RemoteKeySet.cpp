#include <utility>

#include "verification/RemoteKeySet.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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
    // SHA-256 is always there: a digest fails for want of memory alone, and a digest left zero
    // would take the next set that fails the same way for the one in use.
    if (EVP_Digest(text.data(), text.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
    return digest;
}

} // namespace

// The fetching as completion handlers on an io_context of its own: a refresh (the discovery
// document, then the key set), then a wait for the next one or for a request to cut it short.
// Nothing ends it but stop(): any failure, a shortage of memory too, is a failed fetch.
struct RemoteKeySet::Loop {
    explicit Loop(RemoteKeySet& keys)
        : keys(keys), lookups(keys.source.fetch.lookup), interval(keys.timing.refresh),
          retry(keys.timing.firstRetry) {}

    // What the fetching does, as the loop's thread sees it: idle between a refresh's end and the
    // start of its wait, and when there was no memory to start the wait.
    enum class State { idle, fetching, waiting };

    RemoteKeySet& keys;
    // Before the io_context, whose handlers use it until they go.
    NameLookups lookups;
    asio::io_context io;
    asio::steady_timer wake{io};
    std::thread thread;
    std::atomic<bool> stopping{false};
    State state = State::idle;
    // The document being fetched, and whether it is the discovery document.
    std::weak_ptr<const void> attempt;
    bool discovering = false;
    // The key set's address that the discovery document named.
    HttpsAddress named;
    std::chrono::milliseconds interval;
    std::chrono::milliseconds retry;
    std::minstd_rand random{std::random_device{}()};

    // Runs the handlers until stop(). What leaves them is taken up here: a failure in Asio's own
    // handlers, which loses the fetch's operation, and a loop left with nothing to run, the first
    // time or when there was no memory to start a wait.
    void run() {
        for (;;) {
            try {
                io.run();
                if (!resume()) {
                    return;
                }
                recover("the fetch ended without an outcome");
            } catch (const std::exception& e) {
                if (!resume()) {
                    return;
                }
                recover(e.what());
            } catch (...) {
                if (!resume()) {
                    return;
                }
                recover("an unknown failure");
            }
        }
    }

    // Whether the loop goes on, its io_context ready to run again.
    bool resume() {
        if (stopping.load()) {
            return false;
        }
        io.restart();
        // stop() says so before it stops the io_context, which a restart may have undone.
        return !stopping.load();
    }

    void recover(const char* cause) noexcept {
        if (state == State::fetching && attempt.expired()) {
            fail("other", cause);
        } else if (state == State::idle) {
            begin();
        }
    }

    // A refresh: the discovery document first, when there is one, then the key set.
    void begin() noexcept {
        keys.fetchRequested.store(false);
        keys.fetching.store(true);
        state = State::fetching;
        discovering = keys.source.discovery;
        fetchFrom(keys.source.address);
    }

    void fetchFrom(const HttpsAddress& address) noexcept {
        try {
            attempt = fetchDocument(io, address, keys.source.fetch, lookups,
                                    [this](std::exception_ptr failure, FetchedDocument document) {
                                        take(std::move(failure), std::move(document));
                                    });
        } catch (...) {
            take(std::current_exception(), {});
        }
    }

    // A document's fetch has ended.
    void take(std::exception_ptr failure, FetchedDocument document) noexcept {
        try {
            if (failure) {
                std::rethrow_exception(keys.source.discovery && !discovering ? fromNamed(failure)
                                                                             : failure);
            }
            if (discovering) {
                named = keySetAddress(document.body);
                discovering = false;
                fetchFrom(named);
                return;
            }
            keys.fetched(document.body);
            interval = keys.refreshAfter(document.maxAge);
            retry = keys.timing.firstRetry;
            keys.fetching.store(false);
            waitFor(interval);
        } catch (const FetchError& error) {
            fail(error.kind, error.what());
        } catch (const std::exception& error) {
            fail("other", error.what());
        } catch (...) {
            fail("other", "an unknown failure");
        }
    }

    // The failure of a key set's fetch at the address a discovery document named, with it.
    std::exception_ptr fromNamed(std::exception_ptr failure) const {
        try {
            std::rethrow_exception(failure);
        } catch (const FetchError& error) {
            return std::make_exception_ptr(
                FetchError(error.kind, "from " + quotedForLog(named.text) + ": " + error.what()));
        } catch (...) {
            return failure;
        }
    }

    // The key set's address in a discovery document; throws FetchError when it has none.
    HttpsAddress keySetAddress(const std::string& body) const {
        const picojson::value value = parsedJson(body);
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
            return parseHttpsAddress(jwksUri);
        } catch (const std::runtime_error& e) {
            throw FetchError("discovery",
                             "its \"jwks_uri\" " + quotedForLog(jwksUri) + ": " + e.what());
        }
    }

    // The fetch has ended before its failure is told, so that a request refused for want of
    // keys once the failure shows asks for the next fetch.
    void fail(std::string_view kind, const char* cause) noexcept {
        keys.fetching.store(false);
        keys.failed(kind, cause);
        const auto longest =
            keys.current() ? interval : std::min(interval, keys.timing.retryWithoutKeys);
        const std::chrono::milliseconds wait = jittered(std::min(retry, longest));
        retry = std::min(retry * 2, longest);
        waitFor(wait);
    }

    // The next refresh: at once when one was asked for meanwhile, else after the wait.
    void waitFor(std::chrono::milliseconds wait) noexcept {
        state = State::idle;
        if (keys.fetchRequested.load()) {
            begin();
            return;
        }
        keys.health_.refreshDue(std::chrono::system_clock::now() + wait);
        try {
            wake.expires_after(wait);
            wake.async_wait([this](const boost::system::error_code&) { begin(); });
            state = State::waiting;
        } catch (...) {
            // No memory for the wait: the next fetch comes at once, from run().
        }
    }

    // The wait shortened by up to a fifth, at random.
    std::chrono::milliseconds jittered(std::chrono::milliseconds wait) {
        std::uniform_int_distribution<std::chrono::milliseconds::rep> fifth(0, wait.count() / 5);
        return wait - std::chrono::milliseconds(fifth(random));
    }
};

RemoteKeySet::RemoteKeySet(Source source, Builder builder, RefreshTiming timing)
    : source(std::move(source)), builder(std::move(builder)), timing(timing),
      health_(this->source.address.text), loop(std::make_unique<Loop>(*this)) {}

RemoteKeySet::~RemoteKeySet() {
    stop();
}

void RemoteKeySet::start(LogLine logLine) {
    stop();
    log = losingFailedLines(std::move(logLine));
    loop->io.restart();
    loop->stopping.store(false);
    if (loop->state == Loop::State::idle) {
        // The first thing the loop's thread does.
        fetching.store(true);
    }
    loop->thread = std::thread([this] { loop->run(); });
    running.store(true);
}

void RemoteKeySet::stop() {
    running.store(false);
    if (!loop->thread.joinable()) {
        return;
    }
    loop->stopping.store(true);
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
    // With the defaults, a max-age of 60 s gives 5 minutes, 7200 s gives 2 hours and 604800 s
    // gives 24 hours.
    return std::clamp<std::chrono::milliseconds>(*maxAge, timing.shortestRefresh,
                                                 timing.longestRefresh);
}

} // namespace korvane::plugins::webService
