// The kit's making and start: its loops and strands, its options, its port and TLS context.
// Accepting and the cap are in KitConnections.cpp, the callback slots in KitCallbackSlots.cpp,
// stopping in KitStop.cpp, the figures in Stats.cpp.
#include "libhttp/Kit.hpp"
#include "libhttp/CertificateFile.hpp"
#include "libhttp/ProcessLimits.hpp"

#include <boost/asio/post.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace net = boost::asio;
using boost::system::error_code;
using korvane::libhttp::askForClientCertificates;
using korvane::libhttp::connectionCap;
using korvane::libhttp::useCertificateFile;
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
