#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::plugins::webService {

// The members of one audit record besides those AuditLog puts in every one ("seq", "time",
// "event", "port" and "prev"), in the order they are added. Every text is JSON-escaped, with
// bytes that are not UTF-8 replaced, so nothing a client sends can end a line or a record.
//
//     AuditRecord record("write");
//     record.text("path", "/plant/line1/speed").json("value", "3.5");
//     log.append(record);
class AuditRecord {
public:
    explicit AuditRecord(std::string_view event) : event_(event) {}

    AuditRecord& text(std::string_view name, std::string_view value);
    AuditRecord& number(std::string_view name, std::int64_t value);
    // A value that is already JSON text from this program (never a client's raw bytes).
    AuditRecord& json(std::string_view name, std::string_view value);

    std::string_view event() const { return event_; }
    // The members, each preceded by a comma.
    const std::string& members() const { return members_; }

private:
    std::string_view event_;
    std::string members_;
};

// Appends the text as a JSON string, quotes included.
void appendJsonString(std::string& out, std::string_view text);

} // namespace korvane::plugins::webService
