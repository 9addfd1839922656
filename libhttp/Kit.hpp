#pragma once

#include "libhttp/Client.hpp"
#include "libhttp/DropLog.hpp"
#include "libhttp/HeldBytes.hpp"
#include "libhttp/HttpsKit.hpp"
#include "libhttp/IoThreads.hpp"
#include "libhttp/RequestDurations.hpp"
#include "libhttp/Session.hpp"
#include "libhttp/Strands.hpp"
#include "libhttp/TlsContexts.hpp"
#include "libhttp/TlsTransport.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// One running server: a loop per core (IoThreads) accepts connections, reads requests, runs the
// callbacks and sends answers. A thread runs a request's callback itself, where the request has
// come, so a request costs no hand-over between threads; at most 50 request callbacks run at
// once (check callbacks, which do not wait, need no slot), and a loop whose threads are all held
// in slow callbacks lets another in, so the other connections' I/O goes on. Connections are kept
// in two lists, those that have been granted a request and the others; at the cap the oldest of
// the others makes room for a new one, or else the granted one idle longest.
//
// Where each part is: making, options and start in Kit.cpp; accepting, the cap and the clients
// in KitConnections.cpp; the callback slots in KitCallbackSlots.cpp; stopping in KitStop.cpp;
// the figures in Stats.cpp; one connection in Session; the certificate files in
// TlsContexts; what the process allows in ProcessLimits.

struct httplib_connection;

struct httplib_context {
    static constexpr int kCallbackSlots = 50;

    // What the callbacks do with a request: the check callback sees its head while its body is
    // still on its way, or the request callback answers it.
    enum class Step { check, answer };

    httplib_context(korvane::libhttp::Handler& handler, const korvane::libhttp::Options& options);
    ~httplib_context();

    // Checks the options, binds the port and starts the threads; false after logging why not.
    bool start();
    // Stops in one order: no new connection is taken; a request waiting for a slot is answered
    // 503, one being worked on or answered goes on to its end, and every other connection
    // closes; once none is left, or stopTimeout has passed and what is left has been closed, the
    // loops stop and their threads end. Not from a callback.
    void stop();
    // stop()'s first two steps, for the kit's tests to drive without its threads: no slot is
    // handed on and no connection kept from now on (false when that was so already); then every
    // connection is told, on its strand, that the kit stops.
    bool beginStop();
    void shutdownEach();

    void log(const httplib_connection* connection, const std::string& message) const;
    korvane::libhttp::DropLog& drops() { return drops_; }
    korvane::libhttp::RequestDurations& durations() { return durations_; }
    korvane::libhttp::TlsContexts& tls() { return tls_; }
    const korvane::libhttp::Limits& limits() const { return limits_; }
    // Connections held, and requests waiting for a slot, for the kit's tests.
    std::size_t connections();
    std::size_t waitingForSlot();
    // Registers and starts a connection over `transport`, on a strand taken from the kit's, when
    // at the cap in place of the oldest not marked or else of the marked one idle longest, or
    // refuses it; throws std::bad_alloc when there is no memory for it. The kit's tests give it
    // transports in memory.
    void admit(std::unique_ptr<korvane::libhttp::Transport> transport,
               korvane::libhttp::Strands::Lease strand);
    std::optional<korvane::libhttp::Strands::Lease> takeStrand() noexcept {
        return strands_.take();
    }
    // Runs what is ready on the loops from the calling thread until nothing is, for the kit's
    // tests, which drive a kit whose threads are not started; the handlers run.
    std::size_t poll();
    korvane::libhttp::HeldBytes& heldBytes() { return heldBytes_; }
    korvane::libhttp::HeldBytes& unprovenBytes() { return unprovenBytes_; }
    korvane::libhttp::HeldBytes& bodyBytes() { return bodyBytes_; }
    bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
    // Whether every callback slot is taken at the moment.
    bool slotsFull() const { return slotsInUse_.load(std::memory_order_relaxed) >= kCallbackSlots; }
    // What HttpsServer::stats reports (Stats.cpp).
    void stats(korvane::libhttp::Stats& stats);
    // Whether the handler judges requests on their heads.
    bool headChecks() const { return options_.headChecks; }
    korvane::libhttp::Handler& handler() { return handler_; }

    // Runs the callback for the request on this thread, on the connection's strand: the check
    // callback at once, the request callback when one of the callback slots is free; else queues
    // it for the next slot that frees and returns true.
    bool dispatch(std::shared_ptr<korvane::libhttp::Session> session, Step step);
    // Takes a queued request out of the queue; false when it is not there (its callback has been
    // given a slot).
    bool withdraw(const korvane::libhttp::Session& session);
    // The connection has had a request granted and answered below 400: it keeps its place at the
    // cap, unless its client has as many such connections already; whether it does.
    bool prove(korvane::libhttp::Session& session);
    // Its mark is taken back (a 401): it is displaced at the cap like a new one.
    void unprove(korvane::libhttp::Session& session);
    // Takes the connection out of the count; allocates nothing that could fail it.
    void unregister(korvane::libhttp::Session& session) noexcept;
    // The client of that key, shared by its connections while any of them lives; throws
    // std::bad_alloc.
    std::shared_ptr<korvane::libhttp::Client> client(std::string_view key);

private:
    struct Job {
        std::shared_ptr<korvane::libhttp::Session> session;
        Step step;
    };

    bool configure(boost::asio::ip::tcp::endpoint& endpoint);
    void accept();
    void retryAccept();
    void onAccept(unsigned generation, boost::system::error_code ec,
                  korvane::libhttp::TlsTransport::Socket socket,
                  korvane::libhttp::Strands::Lease strand);
    // After an exception escaped a handler, which may have taken the pending accept with it:
    // cancels it and accepts afresh.
    void restartAccept();
    // Closes up to `count` of the oldest connections not marked, taking them out of the count at
    // once; the number closed. One that cannot be told to close, for want of memory, stays
    // counted. Under registryMutex_.
    std::size_t displaceUnproven(std::size_t count) noexcept;
    // Closes the connection that has been granted a request and has waited longest, idle, for
    // its next one; whether there was one (not when it cannot be told to close, for want of
    // memory). Under registryMutex_.
    bool displaceIdleProven() noexcept;
    std::size_t held() const { return unproven_.size() + proven_.size(); }
    // Calls `each` with every connection held that still exists. Under registryMutex_.
    template <class Each> void forEachHeld(Each each) {
        for (const korvane::libhttp::Session::Registry* list : {&unproven_, &proven_}) {
            for (const std::weak_ptr<korvane::libhttp::Session>& entry : *list) {
                if (std::shared_ptr<korvane::libhttp::Session> session = entry.lock()) {
                    each(session);
                }
            }
        }
    }
    void flushDrops();
    // Runs a job's callback and hands the result to its connection.
    void call(Job& job);
    // Runs a job in a slot the caller holds, then hands the slot on to a queued job or frees it.
    void run(Job job);

    korvane::libhttp::Handler& handler_;
    const korvane::libhttp::Options options_;
    korvane::libhttp::Limits limits_;
    std::size_t maxConnections_;
    korvane::libhttp::HeldBytes heldBytes_;
    korvane::libhttp::HeldBytes unprovenBytes_;
    korvane::libhttp::HeldBytes bodyBytes_;
    korvane::libhttp::DropLog drops_;
    korvane::libhttp::RequestDurations durations_;
    // Callback slots in use; a slot is taken without the mutex, and given back or handed on to a
    // queued job under it, so that no job waits while a slot is free.
    std::atomic<int> slotsInUse_ = 0;
    std::mutex queueMutex_;
    // Requests waiting for a slot, oldest first.
    std::deque<Job> queue_;
    // Set once by stop(); read by connections deciding whether to keep themselves.
    std::atomic<bool> stopping_ = false;
    std::mutex registryMutex_;
    // Told, under registryMutex_, when the acceptor has closed and when the last connection has
    // gone while the kit stops.
    std::condition_variable stopProgress_;
    bool acceptorClosed_ = false;
    // Connections not marked, and those marked (a request on them was granted and answered below
    // 400); each oldest first, by when they joined the list.
    korvane::libhttp::Session::Registry unproven_;
    korvane::libhttp::Session::Registry proven_;
    // Clients by key, while one of their connections lives; each removes itself when its last
    // connection lets it go.
    std::mutex clientsMutex_;
    std::unordered_map<std::string, std::weak_ptr<korvane::libhttp::Client>> clients_;
    unsigned long long accepted_ = 0; // under registryMutex_
    // The most connections held since free memory was last given back to the system, and whether
    // that is about to be done; under registryMutex_.
    std::size_t peakSinceTrim_ = 0;
    bool trimPending_ = false;

    // The context new handshakes take, made anew when the certificate files are replaced.
    korvane::libhttp::TlsContexts tls_;
    // Threads the loops may start beyond their first: one for each callback slot held.
    korvane::libhttp::IoThreads::Budget spareThreads_{kCallbackSlots};
    // The strands of the acceptor and of the connections, made before any connection comes.
    // Declared before the loops, whose queued operations live in its memory; the destructor
    // releases the strands themselves before the loops go.
    korvane::libhttp::Strands strands_;
    // Declared after what connections use, so that they are destroyed, with the connections their
    // pending handlers still hold, before those.
    std::vector<std::unique_ptr<korvane::libhttp::IoThreads>> loops_;
    korvane::libhttp::Strands::Lease acceptLease_;
    // Like the connections', the acceptor's strand is carried by type.
    korvane::libhttp::Session::Strand acceptStrand_;
    boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, korvane::libhttp::Session::Strand>
        acceptor_;
    korvane::libhttp::TlsTransport::Timer acceptRetry_;
    unsigned acceptGeneration_ = 0; // on acceptStrand_: the accept whose completion counts
    korvane::libhttp::TlsTransport::Timer flushTimer_;
    korvane::libhttp::TlsTransport::Timer trimTimer_;
};

// The request's connection as the handler's Request reaches it (HttpsKit.cpp).
struct httplib_connection final : korvane::libhttp::Connection {
    httplib_connection(httplib_context& kit, korvane::libhttp::Session& session,
                       korvane::libhttp::Exchange& exchange)
        : kit(kit), session(session), exchange(exchange) {}

    korvane::libhttp::RequestBody body() override;
    void releaseBody() override;
    std::size_t answer(const korvane::libhttp::Answer& answer) override;
    char* answerSpace(std::size_t size) override;
    bool hold(std::size_t bytes) override;
    void letGo(std::size_t bytes) override;
    bool setClient(std::string_view name) override;
    bool grant() override;
    bool headChecked() const override;
    bool stats(korvane::libhttp::Stats& stats) const override;
    std::unique_ptr<korvane::libhttp::RequestState>& state() override { return exchange.state(); }
    std::shared_ptr<korvane::libhttp::AnswerStream>
    stream(std::shared_ptr<korvane::libhttp::StreamListener> listener) override;

    // Shows the request to the handler: on its head, or whole.
    korvane::libhttp::Next call(korvane::libhttp::Handler& handler, bool onHead);

    httplib_context& kit;
    korvane::libhttp::Session& session;
    korvane::libhttp::Exchange& exchange;
};
