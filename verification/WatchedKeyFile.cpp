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
    std::string text = readFile(path);
    table.store(std::make_shared<const KeyTable>(builder(text)));
    lastSeen = std::move(text);
}

void WatchedKeyFile::startWatching(LogLine logLine, std::chrono::milliseconds interval) {
    stopWatching();
    log = std::move(logLine);
    for (const std::string& warning : current()->warnings) {
        log(warning);
    }
    stopping = false;
    watcher = std::thread(&WatchedKeyFile::watch, this, interval);
}

void WatchedKeyFile::stopWatching() {
    if (!watcher.joinable()) {
        return;
    }
    {
        const std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    watcher.join();
}

void WatchedKeyFile::watch(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, interval, [this] { return stopping; })) {
        lock.unlock();
        check();
        lock.lock();
    }
}

void WatchedKeyFile::check() {
    std::string text;
    try {
        text = readFile(path);
    } catch (const std::exception& e) {
        const std::string reason = kUnreadable + std::string(e.what());
        if (reason != lastSeen && reason == std::exchange(unconfirmedFailure, reason)) {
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
        publishKeyTable(table, std::make_shared<const KeyTable>(builder(text)), log,
                        described() + " reloaded");
    } catch (const std::exception& e) {
        log(described() + " not reloaded, the keys in use stay: " + e.what());
    }
}

std::string WatchedKeyFile::described() const {
    return kind + " \"" + utf8Text(path) + "\"";
}

} // namespace korvane::plugins::webService
