// The request budget's buckets, judged at times the test gives, so nothing depends on the clock.

#include "http/RequestBudget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace korvane::plugins::webService::test {
namespace {

using namespace std::chrono_literals;
using Clock = RequestBudget::Clock;

const Clock::time_point kStart{1000s};
const RequestBudget::Client alice{.by = RequestBudget::Key::subject, .name = "alice"};
const RequestBudget::Client bob{.by = RequestBudget::Key::subject, .name = "bob"};

TEST(RequestBudget, ABurstPassesThenTheClientWaitsForItsRefillWhileOthersGoOn) {
    const RequestBudget budget({.perSecond = 2, .burst = 3});
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(budget.charge(alice, 1, kStart)) << i;
    // Half a second until one request again: Retry-After rounds up to a whole second.
    EXPECT_EQ(budget.charge(alice, 1, kStart), 1s);
    EXPECT_FALSE(budget.charge(bob, 1, kStart));
    EXPECT_FALSE(budget.charge(alice, 1, kStart + 500ms));
    EXPECT_EQ(budget.charge(alice, 1, kStart + 500ms), 1s);
    // A long pause refills no more than the burst.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(budget.charge(alice, 1, kStart + 1h)) << i;
    EXPECT_TRUE(budget.charge(alice, 1, kStart + 1h));
}

TEST(RequestBudget, ABatchCountsEachEndpointAndLeavesItsClientInDebt) {
    const RequestBudget budget({.perSecond = 1, .burst = 5});
    // Larger than the burst, it still passes while there is one request left, and its endpoints
    // are owed: ten seconds until one again.
    EXPECT_FALSE(budget.charge(alice, 14, kStart));
    EXPECT_EQ(budget.charge(alice, 1, kStart), 10s);
    // Endpoints found after a request was let through are taken without judging it again.
    EXPECT_FALSE(budget.charge(bob, 1, kStart));
    budget.take(bob, 6, kStart);
    EXPECT_EQ(budget.charge(bob, 1, kStart), 3s);
    EXPECT_FALSE(budget.charge(bob, 1, kStart + 3s));
}

TEST(RequestBudget, AFloodOfNewClientsNeverGrowsTheTable) {
    const RequestBudget budget({.perSecond = 1, .burst = 1});
    EXPECT_EQ(budget.clients(), 0U);
    for (int i = 0; i < 100'000; ++i) {
        const std::string address = "127." + std::to_string(i >> 16) + "." +
                                    std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
        EXPECT_FALSE(budget.charge({.by = RequestBudget::Key::client, .name = address}, 1,
                                   kStart + std::chrono::microseconds(i)));
    }
    EXPECT_EQ(budget.clients(), RequestBudget::kCapacity);
}

} // namespace
} // namespace korvane::plugins::webService::test
