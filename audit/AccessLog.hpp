// The access log of one Server: one JSON Lines record per answered request, to a file that
// rotates like the audit trail's, or to standard output. Every text is JSON-escaped, with bytes
// that are not UTF-8 replaced, so no request can end a line or forge one. Unlike the audit trail
// it is not chained and never holds a request back: a line that cannot be written is lost, and
// the failure is logged once until lines are written again.
//
//     AccessLog log(settings, [](const std::string& line) { ... }); // file empty: standard output
//     log.write({.client = "192.0.2.7:50312", .method = "GET", .path = "/plant/t", .status = 200,
//                .bytes = 187, .duration = elapsed, .subject = "operator-7"});
#pragma once

#include "audit/AuditLogSettings.hpp"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace korvane::plugins::webService {

// One answered request, as the log records it; empty texts are left out.
struct AccessEntry {
    std::string_view client = {};
    std::string_view method = {};
    std::string_view path = {};
    std::string_view query = {};
    int status = 0;
    std::size_t bytes = 0;
    std::chrono::nanoseconds duration{0};
    // The token's "sub" when it passed.
    std::string_view subject = {};
    // Why its credentials were refused, from a fixed list ("expired").
    std::string_view refusal = {};
};

class AccessLog {
public:
    using LogLine = std::function<void(const std::string& line)>;

    AccessLog(AuditLogSettings settings, LogLine log);
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // Never throws: a request is answered whatever becomes of its line.
    void write(const AccessEntry& entry) noexcept;
    void close();

    // The record of the entry at the time, with its line end.
    static std::string line(const AccessEntry& entry, std::chrono::system_clock::time_point time);

private:
    bool writeLine(const std::string& line);
    void reportFailure(const std::string& reason);

    const AuditLogSettings settings_;
    const LogLine log_;
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
    bool failing_ = false;
};

} // namespace korvane::plugins::webService
