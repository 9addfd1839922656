// The kit's making and start: its loops and strands, its options, its port and TLS context.
// Accepting and the cap are in KitConnections.cpp, the callback slots in KitCallbackSlots.cpp,
// stopping in KitStop.cpp, the figures in Stats.cpp.
#include "libhttp/Kit.hpp"
#include "libhttp/ProcessLimits.hpp"

#include <boost/asio/post.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace net = boost::asio;
using boost::system::error_code;
using korvane::libhttp::connectionCap;
using tcp = net::ip::tcp;

namespace {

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
    const int cores = korvane::libhttp::usableCores();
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

void httplib_context::flushDrops() {
    flushTimer_.expires_after(korvane::libhttp::DropLog::kInterval);
    flushTimer_.async_wait([this](error_code ec) {
        if (!ec) {
            drops_.flush();
            flushDrops();
        }
    });
}
