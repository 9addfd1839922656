#pragma once

#include <atomic>
#include <functional>
#include <string>

// A test program that links this replaces the global operator new, OpenSSL's allocator and
// pthread_create, so that it can make the n-th allocation (or thread creation) of the code under
// test fail, for n = 0, 1, ... in turn. The test's own threads never fail: the thread that arms a
// countdown, and the threads started while exemptThreadsStarted(true) is in force on theirs.
//
//   int main() { routeOpenSslAllocations(); ... }   // before OpenSSL allocates anything
//   const FaultRun run = failEachInTurn(allocationFaults(), [](long n, const auto& arm) {
//       arm();            // the countdown starts here
//       ... an exchange that must end cleanly whatever fails
//   });
namespace korvane::test {

// Failures left to count down: -1 when disarmed, else the number of events that succeed before
// one fails. Only one fails.
using Countdown = std::atomic<long>;
Countdown& allocationFaults();
Countdown& threadFaults();
// Threads the process has tried to start.
int threadsTried();

// Routes OpenSSL's allocations through the allocation countdown; false when OpenSSL has
// allocated already.
bool routeOpenSslAllocations();

// Writes the stack where the last failure was injected to standard error.
void printFailureSite();

// Whether this thread never fails.
void setExempt(bool exempt);
// Whether the threads this thread starts from now on never fail (a test's helper servers).
void exemptThreadsStarted(bool exempt);

// What one pass of failEachInTurn went through.
struct FaultRun {
    long points = 0;  // events failed in turn, one per run
    long openSsl = 0; // of the allocations in the last run (the one that reached no failure),
                      // those OpenSSL made
};

// Runs `attempt` with the n-th event of `countdown` failing, for n = 0, 1, ... until an attempt
// ends without reaching its failure. Each attempt gets its n and calls `arm` where the countdown
// starts; the calling thread is exempt throughout.
FaultRun
failEachInTurn(Countdown& countdown,
               const std::function<void(long n, const std::function<void()>& arm)>& attempt);

} // namespace korvane::test
