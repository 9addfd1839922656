#include "libhttp/Kit.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef __linux__
#include <sched.h>
#endif
#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace net = boost::asio;
using boost::system::error_code;
using korvane::libhttp::Session;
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

// Gives the allocator's free memory back to the system where the allocator keeps it otherwise:
// glibc keeps what a burst of connections freed in its arenas for good.
void releaseFreeMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// The connection cap, within what the process may open.
std::size_t connectionCap(std::size_t configured) {
#ifndef _WIN32
    // Descriptors left to the rest of the process when the cap follows its limit.
    constexpr std::size_t kDescriptorReserve = 64;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const auto open = static_cast<std::size_t>(limit.rlim_cur);
        return std::min(configured,
                        open > 2 * kDescriptorReserve ? open - kDescriptorReserve : open / 2);
    }
#endif
    return configured;
}

// Strands for the connections the kit may hold, for those closing while new ones come in their
// place, and for the acceptor.
std::size_t strandCount(std::size_t connections) {
    return connections + connections / 8 + 8;
}

// The loops' io_contexts, for the strands made on them.
std::vector<net::io_context*>
contexts(const std::vector<std::unique_ptr<korvane::libhttp::IoThreads>>& loops) {
    std::vector<net::io_context*> contexts;
    for (const auto& loop : loops) {
        contexts.push_back(&loop->context());
    }
    return contexts;
}

// A loop per core this process may run on; together they may let in a thread for every callback
// slot.
std::vector<std::unique_ptr<korvane::libhttp::IoThreads>>
makeLoops(korvane::libhttp::IoThreads::Budget& spare, korvane::libhttp::DropLog& drops,
          const std::function<void()>& escaped) {
    int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        cores = std::max(1, CPU_COUNT(&set));
    }
#endif
    std::vector<std::unique_ptr<korvane::libhttp::IoThreads>> loops;
    for (int i = 0; i < cores; ++i) {
        loops.push_back(std::make_unique<korvane::libhttp::IoThreads>(spare, drops, escaped));
    }
    return loops;
}

// A port in use is refused on every platform. On POSIX systems SO_REUSEADDR only lets the port be
// bound again while old connections linger; on Windows it would let a second socket, of this or
// any other program, take over a port that is listening, so an exclusive bind is asked for there.
#ifdef _WIN32
using ListeningPortOption = net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
#else
using ListeningPortOption = tcp::acceptor::reuse_address;
#endif

#ifdef _WIN32
// On Windows OpenSSL is linked into the plug-in's DLL, and left to itself it puts its cleanup on
// the process's exit list, which runs after the host has unloaded the plug-in: a call into freed
// code at exit. The DLL's memory goes when it is unloaded, so while the DLL loads, before anything
// initialises OpenSSL, it is told to register no exit handler.
[[maybe_unused]] const int openSslWithoutExitHandler =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
#endif

} // namespace

httplib_context::httplib_context(korvane::libhttp::Handler& handler,
                                 const korvane::libhttp::Options& options)
    : handler_(handler), options_(options), limits_(options.limits),
      maxConnections_(connectionCap(limits_.maxConnections)), heldBytes_(limits_.heldBytes),
      unprovenBytes_(limits_.unprovenBytes), bodyBytes_(limits_.bodyBytes),
      drops_([this](const char* line) { handler_.logCallback(line); }),
      tls_([this](const std::string& line) {
          log(nullptr, line);
          handler_.certificateCallback(line);
      }),
      strands_(strandCount(maxConnections_)),
      loops_(makeLoops(spareThreads_, drops_,
                       [this] { net::post(acceptStrand_, [this] { restartAccept(); }); })),
      acceptLease_(strands_.make(contexts(loops_))), acceptStrand_(acceptLease_.strand()),
      acceptor_(acceptStrand_), acceptRetry_(acceptStrand_), flushTimer_(acceptStrand_),
      trimTimer_(acceptStrand_) {}

httplib_context::~httplib_context() {
    stop();
    strands_.release();
}

void httplib_context::log(const httplib_connection*, const std::string& message) const {
    handler_.logCallback(message);
}

bool httplib_context::configure(tcp::endpoint& endpoint) {
    error_code ec;
    const net::ip::address address = options_.address.empty()
                                         ? net::ip::address(net::ip::address_v4::any())
                                         : net::ip::make_address(options_.address, ec);
    if (ec || options_.port == 0) {
        log(nullptr, "\"" + options_.address + "\" port " + std::to_string(options_.port) +
                         " is not an address and port to listen on");
        return false;
    }
    endpoint = {address, options_.port};
    const std::string& certificate = options_.certificateFile;
    const auto& clients = options_.clientCertificates;
    if (certificate.empty()) {
        log(nullptr, "no certificate file given: the kit serves HTTPS only");
        return false;
    }
    if (const std::optional<std::string> problem =
            tls_.load({certificate, clients ? clients->authorities : std::string(),
                       clients && clients->required})) {
        log(nullptr, *problem);
        return false;
    }
    return true;
}

bool httplib_context::start() {
    tcp::endpoint endpoint;
    if (!configure(endpoint)) {
        return false;
    }
    error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor_.set_option(ListeningPortOption(true), ec);
    }
    if (!ec) {
        acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor_.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        log(nullptr, "cannot bind to " + endpoint.address().to_string() + ":" +
                         std::to_string(endpoint.port()) + ": " + ec.message());
        return false;
    }

    net::post(acceptStrand_, [this] {
        accept();
        flushDrops();
    });
    for (const auto& loop : loops_) {
        if (!loop->start()) {
            log(nullptr, "cannot start the server's threads");
            stop();
            return false;
        }
    }
    try {
        tls_.startWatching(limits_.certificateCheck);
    } catch (const std::exception&) {
        log(nullptr, "cannot start the server's threads");
        stop();
        return false;
    }
    return true;
}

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
                                   error_code ec, Session::Socket socket) mutable {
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

void httplib_context::onAccept(unsigned generation, error_code ec, Session::Socket socket,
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
        admit(std::move(socket), std::move(strand));
    } catch (const std::bad_alloc&) {
        // The connection is closed unanswered; the next one may find memory again.
        drops_.record(korvane::libhttp::Drop::outOfMemory, "");
    }
    accept();
}

void httplib_context::admit(Session::Socket socket, korvane::libhttp::Strands::Lease strand) {
    auto session = std::make_shared<Session>(*this, std::move(socket), std::move(strand));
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

std::size_t httplib_context::waitingForSlot() {
    std::lock_guard lock(queueMutex_);
    return queue_.size();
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

void httplib_context::flushDrops() {
    flushTimer_.expires_after(korvane::libhttp::DropLog::kInterval);
    flushTimer_.async_wait([this](error_code ec) {
        if (!ec) {
            drops_.flush();
            flushDrops();
        }
    });
}

bool httplib_context::dispatch(std::shared_ptr<Session> session, Step step) {
    if (step == Step::check) {
        Job job{std::move(session), step};
        call(job);
        return false;
    }
    if (slotsInUse_.fetch_add(1, std::memory_order_acquire) >= kCallbackSlots) {
        slotsInUse_.fetch_sub(1, std::memory_order_relaxed);
        std::unique_lock lock(queueMutex_);
        // Taken again under the mutex: a slot given back since is not missed.
        if (slotsInUse_.fetch_add(1, std::memory_order_acquire) >= kCallbackSlots) {
            slotsInUse_.fetch_sub(1, std::memory_order_relaxed);
            queue_.push_back({std::move(session), step});
            return true;
        }
    }
    run({std::move(session), step});
    return false;
}

bool httplib_context::withdraw(const Session& session) {
    std::lock_guard lock(queueMutex_);
    const auto queued = std::find_if(queue_.begin(), queue_.end(),
                                     [&](const Job& job) { return job.session.get() == &session; });
    if (queued == queue_.end()) {
        return false;
    }
    queue_.erase(queued);
    return true;
}

void httplib_context::call(Job& job) {
    if (job.session->closed()) {
        // Closed while it waited (made room for another, or the kit stops): nobody would get the
        // answer.
        return;
    }
    korvane::libhttp::Exchange& exchange = job.session->exchange();
    httplib_connection connection{*this, *job.session, exchange};
    const bool checking = job.step == Step::check;
    exchange.setChecking(checking);
    korvane::libhttp::IoThreads::enterCallback();
    korvane::libhttp::Next next = korvane::libhttp::Next::unanswered;
    std::exception_ptr error;
    try {
        // Without head checks a body still on its way is simply read.
        next = checking && !headChecks() ? korvane::libhttp::Next::readBody
                                         : connection.call(handler_, checking);
    } catch (...) {
        error = std::current_exception();
    }
    korvane::libhttp::IoThreads::leaveCallback();
    exchange.setChecking(false);
    if (error) {
        job.session->fail(error);
    } else if (checking) {
        job.session->checked(next == korvane::libhttp::Next::answered);
    } else {
        job.session->finish(next == korvane::libhttp::Next::answered);
    }
}

void httplib_context::run(Job job) {
    call(job);
    job.session.reset();

    std::unique_lock lock(queueMutex_);
    if (queue_.empty() || stopping_) {
        slotsInUse_.fetch_sub(1, std::memory_order_release);
        return;
    }
    // The slot goes on to the oldest waiting request, on its own connection's strand.
    const Job& next = queue_.front();
    try {
        net::post(next.session->executor(), [this, next]() mutable { run(std::move(next)); });
    } catch (const std::bad_alloc&) {
        // The request keeps its place; the slot waits for the next callback to end.
        drops_.record(korvane::libhttp::Drop::outOfMemory, "");
        slotsInUse_.fetch_sub(1, std::memory_order_release);
        return;
    }
    queue_.pop_front();
}

void httplib_context::stop() {
    tls_.stopWatching();
    {
        std::lock_guard lock(queueMutex_);
        if (stopping_) {
            return;
        }
        // From now on no slot is handed on: the requests waiting are answered by their
        // connections.
        stopping_ = true;
    }
    if (!loops_.front()->started()) {
        // Never started: nothing runs the posted work, and no connection was taken.
        return;
    }
    // Each step is bounded and goes on whatever failed before it, so that the loops stop.
    const auto deadline = std::chrono::steady_clock::now() + limits_.stopTimeout;
    const auto toEach = [this](void (Session::*step)()) {
        forEachHeld([step](const std::shared_ptr<Session>& session) {
            net::post(session->executor(), [session, step] { (session.get()->*step)(); });
        });
    };
    try {
        net::post(acceptStrand_, [this] {
            error_code ignored;
            acceptor_.close(ignored);
            acceptRetry_.cancel();
            flushTimer_.cancel();
            trimTimer_.cancel();
            std::lock_guard lock(registryMutex_);
            acceptorClosed_ = true;
            stopProgress_.notify_all();
        });
        std::unique_lock lock(registryMutex_);
        stopProgress_.wait_until(lock, deadline, [this] { return acceptorClosed_; });
        toEach(&Session::shutdown);
        if (!stopProgress_.wait_until(lock, deadline, [this] { return held() == 0; })) {
            toEach(&Session::abort);
        }
    } catch (...) {
        // Out of memory for the posts, most likely: the loops' end closes what is left.
    }
    for (const auto& loop : loops_) {
        loop->stop();
    }
    drops_.flush();
}
