// The main of every fault test program: OpenSSL's allocations are routed through the countdown
// before OpenSSL allocates anything, so that all it allocates can be made to fail.
#include "support/AllocationFaults.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (!korvane::test::routeOpenSslAllocations()) {
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
