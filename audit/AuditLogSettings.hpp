#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <korvane/utils/json/decoder.hpp>

namespace korvane::plugins::webService {

// Where a copy of every record is sent: a syslog collector over TLS, whose certificate is
// verified against the PEM file (the system's trusted roots when none is given) and whose name
// or address is checked against it. Records wait for the collector in a buffer of at most
// `queueRecords` records and kQueueBytes bytes.
struct ForwardSettings {
    static constexpr std::size_t kDefaultQueueRecords = 10000;
    static constexpr std::size_t kQueueBytes = 32 << 20;

    std::string address; // as written, for log lines
    std::string host;    // a name, or an IP address without brackets
    std::string port;
    std::filesystem::path trustedCertificates;
    std::size_t queueRecords = kDefaultQueueRecords;
    // The wait after a failed connection attempt, doubled after each until 10 s; not configured
    // (tests shorten it).
    std::chrono::milliseconds firstRetry{500};
};

// Where the audit trail goes and how it is bounded: the file, the size at which it rotates, how
// many rotated files are kept beside it ("FILE.1" the newest), whether a write's record is on
// the disk itself before the element is touched, how often a "checkpoint" record shows that the
// Server runs, and the collector that receives a copy.
struct AuditLogSettings {
    static constexpr std::uint64_t kDefaultMaxBytes = 16 << 20;
    static constexpr unsigned kDefaultKeep = 10;
    static constexpr std::chrono::seconds kDefaultCheckpoint{60};

    std::filesystem::path file;
    std::uint64_t maxBytes = kDefaultMaxBytes;
    unsigned keep = kDefaultKeep;
    bool sync = false;
    std::chrono::seconds checkpoint = kDefaultCheckpoint;
    std::optional<ForwardSettings> forward = std::nullopt;
};

// "host:port" ("[::1]:6514" for an IPv6 address) as a ForwardSettings' address; throws
// std::runtime_error with the reason it is not one.
void parseForwardAddress(std::string_view text, ForwardSettings& settings);

// Reads the Server's "auditLog" object ({"file": PATH, "maxBytes": N, "keep": K, "sync": B,
// "checkpointSeconds": S, "forward": {"address": "host:port", "trustedCertificates": PATH,
// "queueRecords": N}}); configuration errors carry their place.
AuditLogSettings loadAuditLogSettings(const utils::json::decoder::Value& value);

// Reads another log's object of the same members but the audit trail's own ("sync",
// "checkpointSeconds", "forward"; unless `auditTrail`), its messages naming `kind` ("access
// log"); a missing "file" leaves the file empty.
AuditLogSettings loadLogFileSettings(const utils::json::decoder::Value& value,
                                     std::string_view kind, bool auditTrail = false);

} // namespace korvane::plugins::webService
