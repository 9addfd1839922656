#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace korvane::plugins::webService {

// Where an audit trail's chain breaks: the file and line of the first record that does not follow
// from the one before it, and why.
struct ChainBreak {
    std::filesystem::path file;
    std::uint64_t line = 0;
    std::string reason;
};

// Checks the records of the files, oldest first ("audit.log.2 audit.log.1 audit.log"), as one
// chain: each line a JSON record whose "seq" is one more than the record before it and whose
// "prev" is the SHA-256 of that record's line. The first record is taken as it is. Counts the
// records it has checked.
//
//     std::uint64_t records = 0;
//     if (auto broken = verifyAuditChain(files, records)) report(*broken);
std::optional<ChainBreak> verifyAuditChain(std::span<const std::filesystem::path> files,
                                           std::uint64_t& records);

} // namespace korvane::plugins::webService
