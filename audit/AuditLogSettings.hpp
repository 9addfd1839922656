#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <korvane/utils/json/decoder.hpp>

namespace korvane::plugins::webService {

// Where the audit trail goes and how it is bounded: the file, the size at which it rotates, how
// many rotated files are kept beside it ("FILE.1" the newest), and whether a write's record is
// on the disk itself before the element is touched.
struct AuditLogSettings {
    static constexpr std::uint64_t kDefaultMaxBytes = 16 << 20;
    static constexpr unsigned kDefaultKeep = 10;

    std::filesystem::path file;
    std::uint64_t maxBytes = kDefaultMaxBytes;
    unsigned keep = kDefaultKeep;
    bool sync = false;
};

// Reads the Server's "auditLog" object ({"file": PATH, "maxBytes": N, "keep": K, "sync": B});
// configuration errors carry their place.
AuditLogSettings loadAuditLogSettings(const utils::json::decoder::Value& value);

// Reads another log's object of the same members but "sync" (unless `withSync`), its messages
// naming `kind` ("access log"); a missing "file" leaves the file empty.
AuditLogSettings loadLogFileSettings(const utils::json::decoder::Value& value,
                                     std::string_view kind, bool withSync = false);

} // namespace korvane::plugins::webService
