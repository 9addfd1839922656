#include "libhttp/Kit.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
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

// Whole milliseconds, 0 to one day.
bool parseMilliseconds(const std::string& text, std::chrono::milliseconds& value) {
    long long number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc{} || end != text.data() + text.size() || number < 0 ||
        number > 86'400'000) {
        return false;
    }
    value = std::chrono::milliseconds(number);
    return true;
}

// "8443s" or "127.0.0.1:8443s": the port, the optional address before it, and 's' for TLS.
bool parsePort(const std::string& text, tcp::endpoint& endpoint) {
    const std::size_t colon = text.rfind(':');
    const std::string address = colon == std::string::npos ? "0.0.0.0" : text.substr(0, colon);
    const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    if (port.size() < 2 || port.back() != 's' ||
        port.find_first_not_of("0123456789") != port.size() - 1 || port.size() > 6) {
        return false;
    }
    const unsigned long number = std::stoul(port);
    error_code ec;
    const net::ip::address ip = net::ip::make_address(address, ec);
    if (ec || number == 0 || number > 65535) {
        return false;
    }
    endpoint = {ip, static_cast<unsigned short>(number)};
    return true;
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

httplib_context::httplib_context(const httplib_callbacks* callbacks, void* userData,
                                 korvane::libhttp::Limits limits)
    : userData(userData), limits_(limits), maxConnections_(connectionCap(limits.maxConnections)),
      heldBytes_(limits.heldBytes), unprovenBytes_(limits.unprovenBytes),
      bodyBytes_(limits.bodyBytes), drops_([this](const char* line) {
          if (this->callbacks.log_message != nullptr) {
              this->callbacks.log_message(this, nullptr, line);
          }
      }),
      tls_(net::ssl::context::tls_server), strands_(strandCount(maxConnections_)),
      loops_(makeLoops(spareThreads_, drops_,
                       [this] { net::post(acceptStrand_, [this] { restartAccept(); }); })),
      acceptLease_(strands_.make(contexts(loops_))), acceptStrand_(acceptLease_.strand()),
      acceptor_(acceptStrand_), acceptRetry_(acceptStrand_), flushTimer_(acceptStrand_),
      trimTimer_(acceptStrand_) {
    if (callbacks != nullptr) {
        this->callbacks = *callbacks;
    }
}

httplib_context::~httplib_context() {
    stop();
    strands_.release();
}

void httplib_context::log(const httplib_connection* connection, const std::string& message) const {
    if (callbacks.log_message != nullptr) {
        callbacks.log_message(this, connection, message.c_str());
    }
}

namespace {

// The kinds of PEM block that a certificate file holds.
struct PemBlocks {
    bool certificate = false;
    bool privateKey = false;
    bool encryptedKey = false;
};

PemBlocks pemBlocks(BIO* bio) {
    PemBlocks found;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    while (PEM_read_bio(bio, &name, &header, &data, &length) == 1) {
        const std::string_view kind = name;
        found.certificate = found.certificate || kind.ends_with("CERTIFICATE");
        if (kind.ends_with("PRIVATE KEY")) {
            found.privateKey = true;
            found.encryptedKey = found.encryptedKey || kind.starts_with("ENCRYPTED") ||
                                 std::string_view(header).find("ENCRYPTED") != std::string::npos;
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    ERR_clear_error();
    return found;
}

// A problem with OpenSSL's reason for it appended, clearing OpenSSL's error queue.
std::optional<std::string> failed(const std::string& problem) {
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    ERR_clear_error();
    return problem + (reason != nullptr ? reason : "unknown error");
}

// The server's certificate, its chain and its private key, all from the one PEM file. When the
// file cannot serve, what is wrong with it, in words that say what to mend; OpenSSL's own
// reasons ("unsupported", "PEM lib") leave a reader guessing.
std::optional<std::string> useCertificateFile(SSL_CTX* tls, const std::string& file) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), &BIO_free);
    if (!bio) {
        return failed("cannot open it: ");
    }
    const PemBlocks blocks = pemBlocks(bio.get());
    if (!blocks.certificate) {
        return "it holds no certificate (no \"-----BEGIN CERTIFICATE-----\" block)";
    }
    if (!blocks.privateKey) {
        return "it holds no private key (no \"-----BEGIN PRIVATE KEY-----\" block): put the "
               "server's private key into the file after its certificate";
    }
    if (blocks.encryptedKey) {
        // Refused rather than its pass phrase asked for on a terminal: the server starts
        // unattended.
        return "its private key is encrypted: the server needs it without a pass phrase";
    }
    if (SSL_CTX_use_certificate_chain_file(tls, file.c_str()) != 1) {
        return failed("a certificate in it cannot be read: ");
    }
    if (BIO_reset(bio.get()) != 0) {
        return failed("cannot read it again: ");
    }
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!key) {
        return failed("its private key cannot be read: ");
    }
    if (SSL_CTX_use_PrivateKey(tls, key.get()) != 1 || SSL_CTX_check_private_key(tls) != 1) {
        return failed("its private key does not match the certificate (the first certificate in "
                      "the file must be the server's own, the key its private key): ");
    }
    return std::nullopt;
}

} // namespace

// Makes every handshake ask for a client certificate and verify its chain (and validity period)
// against the authorities in `file`; with `required`, a client that shows none is refused.
std::optional<std::string> askForClientCertificates(SSL_CTX* tls, const std::string& file,
                                                    bool required) {
    {
        const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"),
                                                            &BIO_free);
        if (!bio) {
            return failed("cannot open it: ");
        }
        if (!pemBlocks(bio.get()).certificate) {
            return "it holds no certificate (no \"-----BEGIN CERTIFICATE-----\" block)";
        }
    }
    if (SSL_CTX_load_verify_locations(tls, file.c_str(), nullptr) != 1) {
        return failed("a certificate in it cannot be read: ");
    }
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(file.c_str());
    if (names == nullptr) {
        return failed("a certificate in it cannot be read: ");
    }
    SSL_CTX_set_client_CA_list(tls, names);
    SSL_CTX_set_verify(tls, SSL_VERIFY_PEER | (required ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                       nullptr);
    // Sessions resumed keep the certificate they were verified with; without a context, OpenSSL
    // refuses to resume them once peers are verified.
    static constexpr unsigned char kSessionContext[] = "korvane-libhttp";
    SSL_CTX_set_session_id_context(tls, kSessionContext, sizeof kSessionContext - 1);
    return std::nullopt;
}

bool httplib_context::configure(const char** options, tcp::endpoint& endpoint) {
    std::string ports;
    std::string certificate;
    std::string clientAuthorities;
    bool clientRequired = false;
    for (const char** option = options; option != nullptr && *option != nullptr; option += 2) {
        const char* value = option[1];
        if (value == nullptr) {
            log(nullptr, std::string("option \"") + *option + "\" has no value");
            return false;
        }
        if (std::strcmp(*option, "listening_ports") == 0) {
            ports = value;
        } else if (std::strcmp(*option, "ssl_certificate") == 0) {
            certificate = value;
        } else if (std::strcmp(*option, "ssl_client_ca_file") == 0) {
            clientAuthorities = value;
        } else if (std::strcmp(*option, "ssl_client_certificate_required") == 0) {
            if (std::strcmp(value, "yes") != 0 && std::strcmp(value, "no") != 0) {
                log(nullptr, std::string("ssl_client_certificate_required \"") + value +
                                 "\" is neither \"yes\" nor \"no\"");
                return false;
            }
            clientRequired = std::strcmp(value, "yes") == 0;
        } else if (std::strcmp(*option, "keep_alive_timeout_ms") == 0) {
            if (!parseMilliseconds(value, limits_.keepAliveTimeout)) {
                log(nullptr, std::string("keep_alive_timeout_ms \"") + value +
                                 "\" is not a whole number of milliseconds up to one day");
                return false;
            }
        } else {
            log(nullptr, std::string("unknown option \"") + *option + "\"");
            return false;
        }
    }
    if (!parsePort(ports, endpoint)) {
        log(nullptr, "listening_ports \"" + ports +
                         "\" is not a TLS port such as \"8443s\" or \"127.0.0.1:8443s\"");
        return false;
    }
    if (certificate.empty()) {
        log(nullptr, "no ssl_certificate given: the kit serves HTTPS only");
        return false;
    }
    tls_.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                     net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                     net::ssl::context::no_tlsv1_1);
    SSL_CTX_set_mode(tls_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    if (const std::optional<std::string> problem =
            useCertificateFile(tls_.native_handle(), certificate)) {
        log(nullptr, "cannot use the certificate file \"" + certificate + "\": " + *problem);
        return false;
    }
    if (!clientAuthorities.empty()) {
        if (const std::optional<std::string> problem =
                askForClientCertificates(tls_.native_handle(), clientAuthorities, clientRequired)) {
            log(nullptr, "cannot use the client certificate authorities \"" + clientAuthorities +
                             "\": " + *problem);
            return false;
        }
    }
    return true;
}

bool httplib_context::start(const char** options) {
    tcp::endpoint endpoint;
    if (!configure(options, endpoint)) {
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

std::size_t httplib_context::poll() {
    std::size_t ran = 0;
    for (std::size_t now = 1; now != 0; ran += now) {
        now = 0;
        for (const auto& loop : loops_) {
            loop->context().restart();
            now += loop->context().poll();
        }
    }
    return ran;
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
    httplib_connection request{*job.session, exchange};
    const bool checking = job.step == Step::check;
    const auto callback = checking ? callbacks.check_request : callbacks.begin_request;
    exchange.setChecking(checking);
    korvane::libhttp::IoThreads::enterCallback();
    int result = 0;
    std::exception_ptr error;
    try {
        result = callback == nullptr ? 0 : callback(this, &request);
    } catch (...) {
        error = std::current_exception();
    }
    korvane::libhttp::IoThreads::leaveCallback();
    exchange.setChecking(false);
    if (error) {
        job.session->fail(error);
    } else if (checking) {
        job.session->checked(result != 0);
    } else {
        job.session->finish(result != 0);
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

bool httplib_context::beginStop() {
    std::lock_guard lock(queueMutex_);
    if (stopping_) {
        return false;
    }
    // From now on no slot is handed on: the requests waiting are answered by their connections.
    stopping_ = true;
    return true;
}

void httplib_context::shutdownEach() {
    std::lock_guard lock(registryMutex_);
    forEachHeld([](const std::shared_ptr<Session>& session) {
        net::post(session->executor(), [session] { session->shutdown(); });
    });
}

void httplib_context::stop() {
    if (!beginStop()) {
        return;
    }
    if (!loops_.front()->started()) {
        // Never started: nothing runs the posted work, and no connection was taken.
        return;
    }
    // Each step is bounded and goes on whatever failed before it, so that the loops stop.
    const auto deadline = std::chrono::steady_clock::now() + limits_.stopTimeout;
    const auto abortEach = [this] {
        forEachHeld([](const std::shared_ptr<Session>& session) {
            net::post(session->executor(), [session] { session->abort(); });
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
        lock.unlock();
        shutdownEach();
        lock.lock();
        if (!stopProgress_.wait_until(lock, deadline, [this] { return held() == 0; })) {
            abortEach();
        }
    } catch (...) {
        // Out of memory for the posts, most likely: the loops' end closes what is left.
    }
    for (const auto& loop : loops_) {
        loop->stop();
    }
    drops_.flush();
}
