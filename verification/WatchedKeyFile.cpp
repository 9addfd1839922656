/*
 * Follows one key file by polling: a thread rereads it at every interval, and a text equal to the
 * last one seen goes no further. A load must succeed before startWatching, which dereferences the
 * current table and starts a thread that uses path and lastSeen without a lock. The mutex guards
 * the stop flag, not the keys.
 */
#include "verification/WatchedKeyFile.hpp"

#include <exception>
#include <utility>

#include <korvane/utils/io/file.hpp>

#include "platform/Paths.hpp"

namespace korvane::plugins::webService {

namespace {

std::string readFile(const std::filesystem::path& path) {
    return utils::io::File(path, utils::io::File::kRead).readAll();
}

// Marks a failure to read in lastSeen, where it can never equal a content.
constexpr char kUnreadable = '\0';

} // namespace

WatchedKeyFile::WatchedKeyFile(std::string kind, Builder builder)
    : kind(std::move(kind)), builder(std::move(builder)) {}

WatchedKeyFile::~WatchedKeyFile() {
    stopWatching();
}

void WatchedKeyFile::load(const std::filesystem::path& file) {
    path = file;
    health_.name(utf8Text(path));
    std::string text = readFile(path);
    auto keys = std::make_shared<const KeyTable>(builder(text));
    // Counted before the move below, which leaves keys null.
    health_.loaded(keys->verifiers.size());
    table.store(std::move(keys));
    lastSeen = std::move(text);
}

void WatchedKeyFile::startWatching(LogLine logLine, std::chrono::milliseconds interval) {
    stopWatching();
    log = std::move(logLine);
    for (const std::string& warning : current()->warnings) {
        log(warning);
    }
    if (!current()->inUse.empty()) {
        log(described() + " loaded, " + current()->inUse);
    }
    stopping = false;
    watcher = std::thread(&WatchedKeyFile::watch, this, interval);
}

void WatchedKeyFile::stopWatching() {
    if (!watcher.joinable()) {
        return;
    }
    {
        // Set under the mutex so that the watcher cannot miss the wake-up between testing the flag
        // and going to sleep. The block releases it before join, as the watcher needs it to leave
        // its wait.
        const std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    watcher.join();
}

void WatchedKeyFile::watch(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, interval, [this] { return stopping; })) {
        // Released while the file is read and built, so that stopWatching can set the flag
        // meanwhile.
        lock.unlock();
        try {
            check();
        } catch (...) {
            // Out of memory, most likely, even for the log line: the next look tries again.
        }
        lock.lock();
    }
}

void WatchedKeyFile::check() {
    std::string text;
    try {
        text = readFile(path);
    } catch (const std::exception& e) {
        const std::string reason = kUnreadable + std::string(e.what());
        // With the same error at three checks in a row, the first only stores the reason, the
        // second finds it stored and reports it, and the third equals lastSeen and stays silent.
        if (reason != lastSeen && reason == std::exchange(unconfirmedFailure, reason)) {
            health_.failed(KeySourceHealth::Failure::read);
            // Replaces the old content, so even an unchanged file is rebuilt once it is readable
            // again, which updates the health.
            lastSeen = reason;
            log(described() + " not reloaded, the keys in use stay: " + e.what());
        }
        return;
    }
    unconfirmedFailure.clear();
    if (text == lastSeen) {
        return;
    }
    lastSeen = text;
    try {
        auto keys = std::make_shared<const KeyTable>(builder(text));
        health_.loaded(keys->verifiers.size());
        publishKeyTable(table, std::move(keys), log, described() + " reloaded");
    } catch (const std::exception& e) {
        health_.failed(KeySourceHealth::Failure::keys);
        log(described() + " not reloaded, the keys in use stay: " + e.what());
    }
}

std::string WatchedKeyFile::described() const {
    return kind + " \"" + utf8Text(path) + "\"";
}

} // namespace korvane::plugins::webService
