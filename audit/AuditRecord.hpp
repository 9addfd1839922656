#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::plugins::webService {

// The members of one audit record besides those AuditLog puts in every one ("seq", "time",
// "event", "port" and "prev"), in the order they are added. Every text is JSON-escaped, with
// bytes that are not UTF-8 replaced and the Unicode line ends escaped too, so nothing a client
// sends can end a line or a record. A text a client chose is kept to its front, with the whole
// text's length and SHA-256 beside it, so that no client makes records as large as it likes.
//
//     AuditRecord record("write");
//     record.clientText("path", "/plant/line1/speed").json("value", "3.5");
//     log.append(record);
class AuditRecord {
public:
    // The most bytes of a client's text a record holds.
    static constexpr std::size_t kClientTextLimit = 1024;

    explicit AuditRecord(std::string_view event) : event_(event) {}

    AuditRecord& text(std::string_view name, std::string_view value);
    // The text when it fits within `limit` bytes; else its front (cut between UTF-8 sequences)
    // as NAME, and NAMEBytes and NAMESha256 (hex) of the whole text.
    AuditRecord& clientText(std::string_view name, std::string_view value,
                            std::size_t limit = kClientTextLimit);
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

// The longest front of the text, at most `limit` bytes, that ends between UTF-8 sequences.
std::string_view textFront(std::string_view text, std::size_t limit);

// The SHA-256 of the text, in lower-case hex.
std::string sha256Hex(std::string_view text);

// Appends the text as a JSON string, quotes included.
void appendJsonString(std::string& out, std::string_view text);

// A client certificate as the access log and the audit trail name it:
// {"subject":"O=Plant,CN=line1","x5t#S256":"<base64url SHA-256 of its DER>"}.
std::string clientCertificateJson(std::string_view subject, std::string_view thumbprint);

} // namespace korvane::plugins::webService
