// The kit's accepting and its cap: the accept loop, the registry of connections (marked or not),
// displacement at the cap, and the clients their connections share.
#include "libhttp/Kit.hpp"
#include "libhttp/ProcessLimits.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>

namespace net = boost::asio;
using boost::system::error_code;
using korvane::libhttp::releaseFreeMemory;
using korvane::libhttp::Session;
using korvane::libhttp::TlsTransport;
using tcp = net::ip::tcp;

namespace {

constexpr std::chrono::milliseconds kAcceptRetry{100};
// Connections not marked closed at once when the process runs out of descriptors, so
// that clients waiting in the listen queue get in rather than one per retry.
constexpr std::size_t kEvictedWhenOutOfDescriptors = 64;
// Once the connections held fall to a quarter of a peak of at least this many, the memory they
// held is given back to the system, a moment after, when they have been freed.
constexpr std::size_t kBurst = 128;
constexpr std::chrono::milliseconds kTrimDelay{500};

} // namespace

void httplib_context::accept() {
    std::optional<korvane::libhttp::Strands::Lease> strand = strands_.take();
    if (!strand) {
        // Every strand is held by a connection, some of them closing: one is free again soon.
        drops_.record(korvane::libhttp::Drop::acceptFailed, "every connection's strand in use");
        retryAccept();
        return;
    }
    try {
        const Session::Strand& executor = strand->strand();
        acceptor_.async_accept(executor,
                               [this, generation = acceptGeneration_, strand = std::move(*strand)](
                                   error_code ec, TlsTransport::Socket socket) mutable {
                                   onAccept(generation, ec, std::move(socket), std::move(strand));
                               });
    } catch (const std::bad_alloc&) {
        drops_.record(korvane::libhttp::Drop::outOfMemory, "");
        retryAccept();
    }
}

void httplib_context::retryAccept() {
    acceptRetry_.expires_after(kAcceptRetry);
    acceptRetry_.async_wait([this](error_code ec) {
        if (!ec) {
            accept();
        }
    });
}

void httplib_context::restartAccept() {
    if (!acceptor_.is_open()) {
        return;
    }
    ++acceptGeneration_;
    error_code ignored;
    acceptor_.cancel(ignored);
    acceptRetry_.cancel();
    accept();
}

void httplib_context::onAccept(unsigned generation, error_code ec, TlsTransport::Socket socket,
                               korvane::libhttp::Strands::Lease strand) {
    if (!acceptor_.is_open() || generation != acceptGeneration_) {
        return;
    }
    try {
        if (ec) {
            // Out of descriptors, most likely: make room and try again shortly.
            drops_.record(korvane::libhttp::Drop::acceptFailed, ec.message());
            {
                std::lock_guard lock(registryMutex_);
                displaceUnproven(kEvictedWhenOutOfDescriptors);
            }
            retryAccept();
            return;
        }
        socket.set_option(tcp::no_delay(true), ec);
        admit(std::make_unique<TlsTransport>(std::move(socket), tls_), std::move(strand));
    } catch (const std::bad_alloc&) {
        // The connection is closed unanswered; the next one may find memory again.
        drops_.record(korvane::libhttp::Drop::outOfMemory, "");
    }
    accept();
}

void httplib_context::admit(std::unique_ptr<korvane::libhttp::Transport> transport,
                            korvane::libhttp::Strands::Lease strand) {
    auto session = std::make_shared<Session>(*this, std::move(transport), std::move(strand));
    bool admitted = false;
    {
        std::lock_guard lock(registryMutex_);
        // The new connection is counted only once another has left the count, so the cap holds.
        if (held() < maxConnections_ || displaceUnproven(1) == 1 || displaceIdleProven()) {
            session->place = unproven_.insert(unproven_.end(), session);
            session->listedIn = &unproven_;
            peakSinceTrim_ = std::max(peakSinceTrim_, held());
            ++accepted_;
            admitted = true;
        }
    }
    if (!admitted) {
        // Every connection held is marked and busy: this one is closed unanswered.
        drops_.record(korvane::libhttp::Drop::refusedAtCap, "");
        return;
    }
    try {
        net::post(session->executor(), [session] { session->start(); });
    } catch (...) {
        unregister(*session);
        throw;
    }
}

std::size_t httplib_context::displaceUnproven(std::size_t count) noexcept {
    std::size_t displaced = 0;
    while (displaced < count && !unproven_.empty()) {
        std::shared_ptr<Session> session = unproven_.front().lock();
        if (session) {
            try {
                net::post(session->executor(),
                          [session] { session->displace(korvane::libhttp::Drop::evicted); });
            } catch (const std::bad_alloc&) {
                // It stays, counted, and fewer are displaced than asked for.
                drops_.record(korvane::libhttp::Drop::outOfMemory, "");
                break;
            }
            session->listedIn = nullptr;
            ++displaced;
        }
        unproven_.pop_front();
    }
    return displaced;
}

bool httplib_context::displaceIdleProven() noexcept {
    auto longest = proven_.end();
    std::shared_ptr<Session> chosen;
    for (auto entry = proven_.begin(); entry != proven_.end(); ++entry) {
        std::shared_ptr<Session> session = entry->lock();
        if (session && session->phase() == Session::Phase::idle &&
            (!chosen || session->idleSince() < chosen->idleSince())) {
            longest = entry;
            chosen = std::move(session);
        }
    }
    if (!chosen) {
        return false;
    }
    try {
        net::post(chosen->executor(),
                  [chosen] { chosen->displace(korvane::libhttp::Drop::evictedIdle); });
    } catch (const std::bad_alloc&) {
        // It stays, counted, and the new connection is refused.
        drops_.record(korvane::libhttp::Drop::outOfMemory, "");
        return false;
    }
    proven_.erase(longest);
    chosen->listedIn = nullptr;
    --chosen->client().proven;
    return true;
}

bool httplib_context::prove(Session& session) {
    std::lock_guard lock(registryMutex_);
    if (session.listedIn == &proven_) {
        return true;
    }
    if (session.listedIn != &unproven_ || session.client().proven >= limits_.provenPerClient) {
        return false;
    }
    proven_.splice(proven_.end(), unproven_, session.place);
    session.listedIn = &proven_;
    ++session.client().proven;
    return true;
}

void httplib_context::unprove(Session& session) {
    std::lock_guard lock(registryMutex_);
    if (session.listedIn == &proven_) {
        unproven_.splice(unproven_.end(), proven_, session.place);
        session.listedIn = &unproven_;
        --session.client().proven;
    }
}

std::shared_ptr<korvane::libhttp::Client> httplib_context::client(std::string_view key) {
    using korvane::libhttp::Client;
    const std::string name(key);
    {
        std::lock_guard lock(clientsMutex_);
        const auto found = clients_.find(name);
        if (found != clients_.end()) {
            if (std::shared_ptr<Client> known = found->second.lock()) {
                return known;
            }
        }
    }
    // Made outside the lock, which its deleter takes: the last connection to let the client go
    // takes it out of the map, unless a new one has taken its key since.
    std::shared_ptr<Client> made(new Client(name, limits_.clientShare), [this](Client* gone) {
        try {
            std::lock_guard lock(clientsMutex_);
            const auto found = clients_.find(gone->key);
            if (found != clients_.end() && found->second.expired()) {
                clients_.erase(found);
            }
        } catch (...) {
            // The entry stays, expired, until the key comes again.
        }
        delete gone;
    });
    std::shared_ptr<Client> known;
    std::lock_guard lock(clientsMutex_);
    std::weak_ptr<Client>& entry = clients_[name];
    known = entry.lock();
    if (!known) {
        entry = made;
        known = made;
    }
    return known;
}

std::size_t httplib_context::connections() {
    std::lock_guard lock(registryMutex_);
    return held();
}

void httplib_context::unregister(Session& session) noexcept {
    std::lock_guard lock(registryMutex_);
    if (session.listedIn != nullptr) {
        if (session.listedIn == &proven_) {
            --session.client().proven;
        }
        session.listedIn->erase(session.place);
        session.listedIn = nullptr;
    }
    if (stopping_ && held() == 0) {
        stopProgress_.notify_all();
    }
    if (peakSinceTrim_ >= kBurst && held() <= peakSinceTrim_ / 4 && !trimPending_) {
        try {
            net::post(acceptStrand_, [this] {
                const auto done = [this] {
                    std::lock_guard lock(registryMutex_);
                    trimPending_ = false;
                    peakSinceTrim_ = held();
                };
                try {
                    trimTimer_.expires_after(kTrimDelay);
                    trimTimer_.async_wait([done](error_code ec) {
                        if (!ec) {
                            releaseFreeMemory();
                        }
                        done();
                    });
                } catch (const std::bad_alloc&) {
                    done();
                }
            });
            trimPending_ = true;
        } catch (const std::bad_alloc&) {
            // Given back after the next connection that leaves instead.
        }
    }
}
