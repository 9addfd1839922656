#include "audit/AuditChain.hpp"

#include "audit/AuditLog.hpp"

#include <picojson.h>

#include <fstream>

namespace korvane::plugins::webService {

std::optional<ChainBreak> verifyAuditChain(std::span<const std::filesystem::path> files,
                                           std::uint64_t& records) {
    std::optional<std::string> previous;
    std::int64_t previousSeq = 0;
    for (const std::filesystem::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return ChainBreak{file, 0, "cannot be read"};
        std::string line;
        for (std::uint64_t number = 1; std::getline(in, line); ++number) {
            const auto broken = [&](std::string reason) {
                return ChainBreak{file, number, std::move(reason)};
            };
            picojson::value record;
            const std::string error = picojson::parse(record, line);
            if (!error.empty() || !record.is<picojson::object>())
                return broken("not a JSON record");
            const picojson::object& members = record.get<picojson::object>();
            const auto seq = members.find("seq");
            const auto prev = members.find("prev");
            if (seq == members.end() || !seq->second.is<std::int64_t>() || prev == members.end())
                return broken("record without \"seq\" or \"prev\"");
            const std::int64_t recordSeq = seq->second.get<std::int64_t>();
            if (previous) {
                if (recordSeq != previousSeq + 1)
                    return broken("record " + std::to_string(recordSeq) + " follows record " +
                                  std::to_string(previousSeq));
                if (!prev->second.is<std::string>() ||
                    prev->second.get<std::string>() != sha256Hex(*previous))
                    return broken("record " + std::to_string(recordSeq) +
                                  ": \"prev\" is not the SHA-256 of the line before it");
            }
            previous = line;
            previousSeq = recordSeq;
            ++records;
        }
    }
    return std::nullopt;
}

} // namespace korvane::plugins::webService
