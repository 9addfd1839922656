// A file of keys that may be replaced while the Server runs: its current key table, and a
// watcher that rebuilds the table when the file changes.
//
//     WatchedKeyFile keys("key set", [this](const std::string& text) { return build(text); });
//     keys.load(path);                 // at prepare: the first table, or the builder's error
//     keys.startWatching(log);         // logs the table's warnings, then follows the file
//     std::shared_ptr<const KeyTable> table = keys.current(); // per request
//     keys.stopWatching();             // returns promptly; also done by the destructor
//
// The watcher reads the file about once a second and compares its content with the last one it
// saw, so a file replaced by rename is noticed as well as one rewritten in place, on every
// platform and whatever the file's time stamps. A new content is built into a new table off
// the request path and published by swapping the pointer in a KeyTableCell (KeyTable.hpp);
// requests already running keep the table they took. A content that cannot be read, or whose
// build fails, keeps the last good table and logs why, once per content; one whose build finds
// no memory is built again at the next check. No failure, of the log's own neither, ends the
// watcher.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "verification/AbstractTokenVerification.hpp"
#include "verification/KeyTable.hpp"

namespace korvane::plugins::webService {

class WatchedKeyFile {
public:
    // Builds a table from the file's text; throws std::exception with the reason it cannot.
    using Builder = std::function<KeyTable(const std::string& text)>;

    // `kind` names the file in log lines ("key set", "key file").
    WatchedKeyFile(std::string kind, Builder builder);
    ~WatchedKeyFile();
    WatchedKeyFile(const WatchedKeyFile&) = delete;
    WatchedKeyFile& operator=(const WatchedKeyFile&) = delete;

    // Reads the file and makes its table the current one; throws what reading or building
    // throws, leaving the current table as it was.
    void load(const std::filesystem::path& file);
    // The current table; null before a successful load.
    std::shared_ptr<const KeyTable> current() const { return table.load(); }
    const KeySourceHealth& health() const { return health_; }

    void startWatching(LogLine log, std::chrono::milliseconds interval = std::chrono::seconds(1));
    void stopWatching();

private:
    void watch(std::chrono::milliseconds interval);
    void check();
    std::string described() const;

    const std::string kind;
    const Builder builder;
    std::filesystem::path path;
    KeyTableCell table;
    KeySourceHealth health_;
    // The last content the watcher saw, or the reason it could not read the file.
    std::string lastSeen;
    // A read failure seen once and not yet reported: it is reported when the next read fails the
    // same way, since on Windows a rename over the file makes it unreadable for a moment.
    std::string unconfirmedFailure;
    LogLine log;

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread watcher;
};

} // namespace korvane::plugins::webService
