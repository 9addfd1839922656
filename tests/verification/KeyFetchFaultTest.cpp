// A key set's fetch from an identity provider on loopback, again and again with one failure
// injected: the n-th allocation (C++'s and OpenSSL's) or thread start on the fetch's own threads
// fails, for every n until a fetch completes without reaching it. Each run must end with the keys
// fetched, or with a failed fetch counted on the key source's health and the keys fetched by the
// retry that follows it: no crash, no fetching that stops for good.
#include "verification/RemoteKeySet.hpp"

#include "support/AllocationFaults.hpp"
#include "support/IdentityProvider.hpp"
#include "support/TestCertificate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

namespace korvane::plugins::webService::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKeySet = R"({"keys": []})";

// The table records the text it was built from, so that a fetch that took a damaged answer
// shows.
KeyTable builtFrom(const std::string& text) {
    KeyTable table;
    table.inUse = text;
    return table;
}

// Retries soon, so that a failed fetch is followed by a good one within the run.
constexpr RefreshTiming kRetrySoon{.refresh = 1h,
                                   .shortestRefresh = 1h,
                                   .longestRefresh = 24h,
                                   .firstRetry = 1ms,
                                   .retryWithoutKeys = 1ms,
                                   .unknownKeyGap = 30s};

std::uint64_t failuresOf(const KeySourceHealth& health) {
    std::uint64_t failures = 0;
    for (std::size_t kind = 0; kind < KeySourceHealth::kFailures; ++kind) {
        failures += health.failures(static_cast<KeySourceHealth::Failure>(kind));
    }
    return failures;
}

// Waits until the key set has keys, for a long time at most.
bool fetched(const RemoteKeySet& keys) {
    for (int i = 0; i < 60000 && !keys.current(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    return keys.current() != nullptr;
}

struct Faults {
    const char* name;
    korvane::test::Countdown& countdown;
};

TEST(KeyFetchFaults, EveryFetchEndsCleanlyWhateverFails) {
    korvane::test::setExempt(true);
    const korvane::test::TestCertificate certificate;
    korvane::test::exemptThreadsStarted(true);
    korvane::test::IdentityProvider provider(certificate);
    korvane::test::exemptThreadsStarted(false);
    provider.answer("/keys", {.body = kKeySet});
    const RemoteKeySet::Source source{
        .address = parseHttpsAddress(provider.url("/keys")),
        .fetch = {.tls = makeTlsContext(certificate.path()), .proxy = std::nullopt}};

    for (const Faults& faults : {Faults{"allocations", korvane::test::allocationFaults()},
                                 Faults{"thread starts", korvane::test::threadFaults()}}) {
        long failed = 0;
        const korvane::test::FaultRun run = korvane::test::failEachInTurn(
            faults.countdown, [&](long n, const std::function<void()>& arm) {
                SCOPED_TRACE(std::string(faults.name) + ", failure " + std::to_string(n));
                RemoteKeySet keys(source, builtFrom, kRetrySoon);
                arm();
                keys.start([](const std::string&) {});
                const bool done = fetched(keys);
                faults.countdown = -1;
                if (!done) {
                    ADD_FAILURE() << "no keys fetched after a failure at:";
                    korvane::test::printFailureSite();
                    return;
                }
                EXPECT_EQ(keys.current()->inUse, kKeySet);
                failed += failuresOf(keys.health()) > 0 ? 1 : 0;
            });
        EXPECT_GT(run.points, 0) << faults.name << ": no failure was reached";
        EXPECT_GT(failed, 0) << faults.name << ": no failure made a fetch fail";
        if (&faults.countdown == &korvane::test::allocationFaults()) {
            EXPECT_GT(run.openSsl, 0) << "OpenSSL's allocations are among those";
        }
        std::cout << faults.name << ": " << run.points << " points failed in turn, " << failed
                  << " of them failing the fetch, " << run.openSsl
                  << " of the last run's allocations OpenSSL's\n";
    }
    korvane::test::setExempt(false);
}

} // namespace
} // namespace korvane::plugins::webService::test
