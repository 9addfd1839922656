// The keys in use at one time, built from one version of a key file or key set file. Immutable
// once built; a request holds the table it started with for as long as it runs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "jwt/Verifier.hpp"
#include "verification/VerifiedTokens.hpp"

namespace korvane::plugins::webService {

// Allows the algorithms of one key, each with that key, and checks a token's signature.
using TokenVerifier = jwt::verifier<jwt::traits::kazuho_picojson>;

struct KeyTable {
    // By key ID (exact, case-sensitive); a key file's one key under the empty ID.
    std::unordered_map<std::string, TokenVerifier> verifiers;
    // Warnings about keys that are used although they are weak, one log line each.
    std::vector<std::string> warnings;
    // What a log line says about the keys now in use; empty for a key file.
    std::string inUse;
    // The tokens whose signature these keys have accepted.
    VerifiedTokens verified;
};

// A spin lock: one atomic flag, taken by setting it; a thread that finds it set yields its
// processor until it is clear and then tries again. It is a lock all the same, so a thread that
// wants it while another holds it waits; it is meant for a critical section of a few
// instructions, such as the key table cell's, whose holders only copy or swap a pointer.
// bench/jwt/key_table_bench.cpp measures it against std::mutex in the cell. On the project's
// 2-core x86-64 machine, as the fastest of 5 repetitions, a take cost 9 ns against 23 ns alone,
// 16 to 19 ns against 22 to 24 ns with 2 to 8 threads taking at once, and 16 to 21 ns against
// 24 to 31 ns while another thread put in a new table every millisecond (once, on a busy
// machine, 59 ns against 24 ns with 2 threads and the swaps). Against a whole request it is
// small either way: the authentication provider's check of a repeated token (bench/auth) took
// 2.03 to 2.08 us with it, 2.05 to 2.24 us with the mutex.
class SpinBit {
public:
    void lock() {
        while (busy.exchange(true, std::memory_order_acquire)) {
            while (busy.load(std::memory_order_relaxed)) {
                std::this_thread::yield();
            }
        }
    }
    void unlock() { busy.store(false, std::memory_order_release); }

private:
    std::atomic<bool> busy{false};
};

// The current key table, shared between the thread that replaces it (a key file's watcher, a
// key set's fetcher) and the requests that take it, each once, for the table it keeps to its
// end. The lock is held only while the pointer is copied or swapped, never while a table is
// built or freed. It is a SpinBit, which measured faster than a std::mutex here; the benchmark
// puts a std::mutex in its place. (std::atomic<std::shared_ptr> is not used: libstdc++ 12's
// releases its own bit with relaxed order after a load, so on a weakly ordered processor such
// as ARM64 a load could pair one table's pointer with another's count while a swap runs.)
template <typename Lock> class BasicKeyTableCell {
public:
    std::shared_ptr<const KeyTable> load() const {
        const std::lock_guard hold(lock);
        return table;
    }
    // The table it replaces is released by the caller's copy, after the lock is released.
    void store(std::shared_ptr<const KeyTable> next) {
        const std::lock_guard hold(lock);
        table.swap(next);
    }

private:
    mutable Lock lock;
    std::shared_ptr<const KeyTable> table;
};

using KeyTableCell = BasicKeyTableCell<SpinBit>;

} // namespace korvane::plugins::webService
