#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct ssl_ctx_st;

namespace korvane::libhttp {

// The files a server's TLS context is made from: its certificate file (its certificate, private
// key and chain, PEM) and, when client certificates are asked for, the authorities' file.
struct TlsFiles {
    std::string certificate;
    std::string clientAuthorities; // empty: no client certificate is asked for
    bool clientRequired = false;
};

// The server's TLS context that new handshakes take, and a watcher that makes a new one when its
// files are replaced, so that a renewed certificate is used without a restart.
//
//     TlsContexts tls(log);
//     if (auto problem = tls.load(files)) { log(*problem); return false; }  // at start
//     tls.startWatching(std::chrono::seconds(1));
//     SSL* ssl = SSL_new(tls.current().get());  // per handshake
//     tls.stopWatching();                          // also done by the destructor
//
// The watcher reads each file about once an interval and compares it with the content last
// seen, so a file replaced by rename is noticed as well as one rewritten in place, on every
// platform and whatever its time stamps. A new content goes through the same checks as at start
// (a certificate, its private key, the key matching it, the chain); a context made from it
// becomes the current one, and a connection keeps the context its handshake took (OpenSSL
// counts the connection's reference), so connections already open are untouched. A content that
// cannot serve is logged once, counted, and the current context stays; it is tried again when
// the file changes again (one read while a tool was still writing it, say). A file that cannot
// be read is reported when the next read fails the same way, since on Windows a rename over the
// file makes it unreadable for a moment. A check that finds no memory is made again at the next
// interval. No failure, of the log's own neither, ends the watcher.
class TlsContexts {
public:
    using Context = std::shared_ptr<ssl_ctx_st>;
    using Log = std::function<void(const std::string& line)>;
    enum class File { certificate, clientAuthorities };
    static constexpr std::size_t kFiles = 2;

    explicit TlsContexts(Log log);
    ~TlsContexts();
    TlsContexts(const TlsContexts&) = delete;
    TlsContexts& operator=(const TlsContexts&) = delete;

    // Reads the files and makes their context the current one; when they cannot serve, the line
    // that says why ("cannot use the certificate file \"…\": …"). Before watching.
    std::optional<std::string> load(const TlsFiles& files);
    // The context a new handshake takes; null before a successful load.
    Context current() const;

    // Starts the watcher thread; throws std::system_error when it cannot be started.
    void startWatching(std::chrono::milliseconds interval);
    // Returns promptly.
    void stopWatching();
    // Reads each file once and takes a new content into use: what the watcher does every interval.
    // Throws std::bad_alloc when memory runs out; the same content is then tried again.
    void check();

    // Replacements of the file taken into use, and those refused (or found unreadable).
    std::uint64_t reloaded(File file) const { return watched_[index(file)].loaded.load(); }
    std::uint64_t failed(File file) const { return watched_[index(file)].failed.load(); }

private:
    struct Watched {
        std::string path;
        std::string inUse;    // the content the current context was made from
        std::string lastSeen; // the last content seen, or why the file could not be read
        // A read failure seen once and not yet reported.
        std::string unconfirmedFailure;
        std::atomic<std::uint64_t> loaded{0};
        std::atomic<std::uint64_t> failed{0};
    };

    static std::size_t index(File file) { return static_cast<std::size_t>(file); }
    void check(File file);
    void watch(std::chrono::milliseconds interval);
    void say(const std::string& line) const noexcept;

    const Log log_;
    bool clientRequired_ = false;
    std::array<Watched, kFiles> watched_;

    mutable std::mutex currentMutex_; // held only to copy or swap the pointer
    Context current_;

    std::mutex watchMutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread watcher_;
};

} // namespace korvane::libhttp
