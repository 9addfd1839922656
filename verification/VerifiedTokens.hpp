// The tokens whose signature one key table has accepted, so that a client that sends the same
// token with every request pays for the signature check once. Lives beside its key table, so a
// new table (a rotation) starts empty. Only the signature is remembered: issuer, audience,
// lifetime and claim rules are still judged on every request.
//
//     if (!table.verified.contains(token)) {
//         checkSignature(token);      // throws when refused: nothing is remembered
//         table.verified.add(token);
//     }
//
// A fixed number of slots, each holding the SHA-256 digest of one token: the memory is the same
// whatever clients send, and a flood of distinct tokens only pushes others out. Lookups and
// additions take no lock; a slot being written while it is read counts as a miss.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace korvane::plugins::webService {

class VerifiedTokens {
public:
    static constexpr std::size_t kSlots = 4096;

    VerifiedTokens() : slots_(std::make_unique<Slot[]>(kSlots)) {}

    bool contains(std::string_view token) const {
        const Digest digest = digestOf(token);
        const Slot& slot = slotOf(digest);
        const std::uint64_t version = slot.version.load(std::memory_order_acquire);
        if (version == 0 || version % 2 != 0) {
            return false;
        }
        bool same = true;
        for (std::size_t i = 0; i < digest.size(); ++i) {
            same &= slot.words[i].load(std::memory_order_relaxed) == digest[i];
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        return same && slot.version.load(std::memory_order_relaxed) == version;
    }

    // Remembers the token, in place of whatever its slot held; skipped when another thread is
    // writing that slot.
    void add(std::string_view token) const {
        const Digest digest = digestOf(token);
        Slot& slot = slotOf(digest);
        std::uint64_t version = slot.version.load(std::memory_order_relaxed);
        if (version % 2 != 0 || !slot.version.compare_exchange_strong(version, version + 1,
                                                                      std::memory_order_acquire)) {
            return;
        }
        std::atomic_thread_fence(std::memory_order_release);
        for (std::size_t i = 0; i < digest.size(); ++i) {
            slot.words[i].store(digest[i], std::memory_order_relaxed);
        }
        slot.version.store(version + 2, std::memory_order_release);
    }

    // The slot a token goes to, so that a caller can find two tokens that push each other out.
    static std::size_t slotIndexOf(std::string_view token) { return indexOf(digestOf(token)); }

private:
    using Digest = std::array<std::uint64_t, SHA256_DIGEST_LENGTH / 8>;

    // An even version is a stable slot (0: empty), an odd one a slot being written.
    struct Slot {
        std::atomic<std::uint64_t> version{0};
        std::array<std::atomic<std::uint64_t>, SHA256_DIGEST_LENGTH / 8> words{};
    };

    static Digest digestOf(std::string_view token) {
        // Fetched once, and given back when the plug-in is unloaded, so that OpenSSL does not look
        // the algorithm up on every call (docs/keys.md says what that saves).
        static const std::unique_ptr<EVP_MD, void (*)(EVP_MD*)> sha256(
            EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
        unsigned char bytes[SHA256_DIGEST_LENGTH];
        EVP_Digest(token.data(), token.size(), bytes, nullptr, sha256 ? sha256.get() : EVP_sha256(),
                   nullptr);
        Digest digest;
        std::memcpy(digest.data(), bytes, sizeof bytes);
        return digest;
    }
    static std::size_t indexOf(const Digest& digest) { return digest[0] % kSlots; }
    Slot& slotOf(const Digest& digest) const { return slots_[indexOf(digest)]; }

    // Written through const: a cache beside keys that never change.
    std::unique_ptr<Slot[]> slots_;
};

} // namespace korvane::plugins::webService
