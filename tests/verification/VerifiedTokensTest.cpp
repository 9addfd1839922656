#include "verification/VerifiedTokens.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace korvane::plugins::webService::test {
namespace {

std::string token(int n) {
    return "eyJhbGciOiJSUzI1NiJ9.eyJqdGkiOiI" + std::to_string(n) + "In0.c2lnbmF0dXJl";
}

TEST(VerifiedTokens, RemembersExactlyTheTokensAdded) {
    const VerifiedTokens verified;
    EXPECT_FALSE(verified.contains(token(1)));
    verified.add(token(1));
    EXPECT_TRUE(verified.contains(token(1)));
    EXPECT_FALSE(verified.contains(token(2)));
    EXPECT_FALSE(verified.contains(token(1) + "x")) << "a longer token is another token";
    EXPECT_FALSE(verified.contains(token(1).substr(0, token(1).size() - 1)));
}

// Many more distinct tokens than slots: each new one is found, none that was never added is,
// and the slots stay as many as they were.
TEST(VerifiedTokens, AFloodOfTokensOnlyPushesOthersOut) {
    const VerifiedTokens verified;
    const int count = 20 * static_cast<int>(VerifiedTokens::kSlots);
    for (int n = 0; n < count; ++n) {
        verified.add(token(n));
        ASSERT_TRUE(verified.contains(token(n))) << n;
    }
    int stillThere = 0;
    for (int n = 0; n < count; ++n) {
        stillThere += verified.contains(token(n)) ? 1 : 0;
        ASSERT_FALSE(verified.contains(token(count + n)));
    }
    EXPECT_LE(stillThere, static_cast<int>(VerifiedTokens::kSlots));
}

// Readers and writers on the same slots at once: a token that was never added is never found.
TEST(VerifiedTokens, ConcurrentUseFindsNothingThatWasNotAdded) {
    const VerifiedTokens verified;
    std::atomic<bool> wrongHit = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 20000; ++n) {
                verified.add(token(2 * n));
                if (verified.contains(token(2 * n + 1))) {
                    wrongHit = true;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(wrongHit);
}

} // namespace
} // namespace korvane::plugins::webService::test
