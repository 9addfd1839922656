// The keys in use at one time, built from one version of a key file or key set file. Immutable
// once built; a request holds the table it started with for as long as it runs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jwt/Verifier.hpp"
#include "verification/AbstractTokenVerification.hpp"
#include "verification/KeySourceHealth.hpp"
#include "verification/VerificationOutcome.hpp"
#include "verification/VerifiedTokens.hpp"

namespace korvane::plugins::webService {

// Allows the algorithms of one key, each with that key, and checks a token's signature.
using TokenVerifier = jwt::verifier;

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

// Checks a token's signature with a table's keys. A token the table has accepted before passes
// at once; otherwise `choose` gives the verifier for it (or throws why there is none), and a
// signature it accepts is remembered in the table. Throws SignatureRefused when refused. Counts
// the cache's hit or miss in the source's health.
//
//     verifyAgainst(*table, token, [&]() -> const TokenVerifier& { return verifierFor(token); },
//                   health);
template <typename Choose>
void verifyAgainst(const KeyTable& table, const DecodedToken& token, Choose choose,
                   const KeySourceHealth& health) {
    const bool known = table.verified.contains(token.get_token());
    health.counted(known);
    if (known) {
        return;
    }
    // A token that names no algorithm is refused as such, before a key is chosen for it.
    algorithmOf(token);
    const TokenVerifier& verifier = choose();
    std::error_code result;
    verifier.verify_signature(token, result);
    throwIfRefused(result);
    table.verified.add(token.get_token());
}

// A spin lock: one atomic flag, taken by setting it; a thread that finds it set yields its
// processor until it is clear and then tries again. It is a lock all the same, so a thread that
// wants it while another holds it waits; it is meant for a critical section of a few
// instructions, such as the key table cell's, whose holders only copy or swap a pointer.
// bench/jwt/key_table_bench.cpp measures it against std::mutex in the cell (docs/keys.md).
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

// Makes a newly built table the cell's: logs its warnings, swaps it in, then logs `event` ("key
// set "…" reloaded") with what the table says about the keys now in use.
inline void publishKeyTable(KeyTableCell& cell, std::shared_ptr<const KeyTable> next,
                            const LogLine& log, std::string event) {
    for (const std::string& warning : next->warnings) {
        log(warning);
    }
    if (!next->inUse.empty()) {
        event += ", " + next->inUse;
    }
    cell.store(std::move(next));
    log(event);
}

} // namespace korvane::plugins::webService
