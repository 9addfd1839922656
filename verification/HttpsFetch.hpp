// One GET of a document at the identity provider over HTTPS, with Boost.Beast on Asio and
// OpenSSL, as completion handlers on the caller's io_context, so that it ends at once when the
// context stops. The provider's certificate and host name are always verified.
//
//     const FetchSettings settings{.tls = makeTlsContext(caFile), .proxy = std::nullopt};
//     NameLookups lookups(settings.lookup); // one per key source
//     fetchDocument(io, address, settings, lookups,
//                   [](std::exception_ptr failure, FetchedDocument document) { ... });
//
// Each step is a handler of its own, and any failure in one, a failed allocation too, ends the
// fetch with that failure; nothing runs in a frame where a failure would end the process.
//
// No cookies are kept and no credentials are sent: a request carries Host, Accept, User-Agent
// and Connection: close only. An answer is read within fixed bounds: one that announces a body
// larger than the limit is refused on its head, a chunked one as soon as it passes it, and a
// chunk-size line or trailer section within the limits the server side applies to requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "verification/HttpsAddress.hpp"

typedef struct ssl_st SSL;

namespace korvane::plugins::webService {

struct FetchLimits {
    // For the lookup of the provider's (or the proxy's) name.
    std::chrono::milliseconds lookup{5000};
    // From the start of the connection until it stands (through the proxy, if any).
    std::chrono::milliseconds connect{5000};
    // From then until the whole answer is read: TLS handshake, request and answer.
    std::chrono::milliseconds answer{5000};
    std::size_t maxBytes = 1024 * 1024;
    int maxRedirects = 3;
};

// Looks a host name up, blocking; throws std::exception with the reason it cannot. Tests put a
// resolver of their own in place of the system's.
using NameLookup = std::function<std::vector<boost::asio::ip::tcp::endpoint>(
    const std::string& host, const std::string& port)>;

// The system's resolver (getaddrinfo).
std::vector<boost::asio::ip::tcp::endpoint> systemLookup(const std::string& host,
                                                         const std::string& port);

// The name lookups of one key source's fetches, each on a thread of its own, at most one at a
// time: a fetch waits for its lookup up to its deadline and no longer, and a lookup that the
// system never ends holds back the lookups of later fetches (which time out in turn) rather than
// leaving a thread behind for each. A later fetch of the same name takes the result of a lookup
// that ended after its own fetch gave up. Used from one thread, the fetches'; a lookup still
// running when this goes is left to end by itself, with the plug-in kept loaded for it.
class NameLookups {
public:
    explicit NameLookups(NameLookup lookup);
    ~NameLookups();
    NameLookups(const NameLookups&) = delete;
    NameLookups& operator=(const NameLookups&) = delete;

    // The peer's addresses once its lookup has ended, or nothing while it runs; the first call
    // starts it. Throws FetchError ("DNS") when it failed or no thread can be had for it;
    // `named` names the peer in the error.
    std::optional<std::vector<boost::asio::ip::tcp::endpoint>>
    addressesOf(const HttpsAddress& peer, const std::string& named);

private:
    struct Lookup;
    void start(const HttpsAddress& peer);
    void join();

    const NameLookup lookup_;
    std::shared_ptr<Lookup> current_;
    std::thread thread_;
};

struct FetchSettings {
    std::shared_ptr<boost::asio::ssl::context> tls;
    std::optional<HttpsAddress> proxy;
    FetchLimits limits = {};
    NameLookup lookup = systemLookup;
};

struct FetchedDocument {
    std::string body;
    // The answer's Cache-Control max-age, when it has one.
    std::optional<std::chrono::seconds> maxAge;
};

// Why a fetch failed: `kind` names the kind of failure ("DNS", "TCP", "proxy", "TLS", "timeout",
// "HTTP status", "redirect", "size"), what() the cause with its detail.
class FetchError : public std::runtime_error {
public:
    FetchError(std::string kind, const std::string& cause)
        : std::runtime_error(cause), kind(std::move(kind)) {}
    std::string kind;
};

// A client context that verifies the peer against the certificates of the PEM file, or against
// the system's trusted roots when the path is empty (on Windows the system certificate store).
// Throws std::runtime_error when the file cannot be read or holds no certificate.
std::shared_ptr<boost::asio::ssl::context>
makeTlsContext(const std::filesystem::path& trustedCertificates);

// Has the handshake check the peer's certificate against the host: its name (also sent as SNI)
// or its IP address. False when that cannot be set (short of memory, a name too long): without
// it any trusted certificate would pass, so the connection must not go on.
bool expectPeerName(SSL* ssl, const std::string& host);

// Takes the outcome of a fetch: the failure (a FetchError, or another exception such as
// std::bad_alloc), or else the document. It must not throw.
using FetchDone = std::function<void(std::exception_ptr failure, FetchedDocument document)>;

// Starts a fetch (with its redirects) on the io_context, whose thread calls `done` once. Throws
// when it cannot start (short of memory). `settings` and `lookups` must outlive the context's
// handlers. The handle returned expires once the fetch has gone: after `done` as a rule, and
// without it only when a failure inside Asio's own handlers lost the fetch's operation, which
// then leaves io_context::run() as an exception.
std::weak_ptr<const void> fetchDocument(boost::asio::io_context& io, const HttpsAddress& address,
                                        const FetchSettings& settings, NameLookups& lookups,
                                        FetchDone done);

// The max-age of a Cache-Control header's value, when it has a valid one.
std::optional<std::chrono::seconds> maxAgeOf(std::string_view cacheControl);

} // namespace korvane::plugins::webService
