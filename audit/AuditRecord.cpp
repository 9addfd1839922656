/*
 * Builds the members of a record as JSON text, piece by piece in one string. The AuditRecord
 * methods each append a comma, the name and the value, and return the record so that calls can be
 * chained; the text therefore follows the order of the calls. Texts pass through appendJsonString,
 * which asks utf8SequenceLength which bytes may stay as they are. clientText bounds a long value
 * with textFront and identifies the whole of it with sha256Hex.
 */
#include "audit/AuditRecord.hpp"

#include <openssl/evp.h>

#include <new>
#include <string>

namespace korvane::plugins::webService {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence at the front of `text`, or 0.
std::size_t utf8SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads the first byte unasked: the text must not be empty.
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // The bounds of the second byte, narrowed below for some lead bytes; later bytes have the full
    // range 0x80 to 0xBF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // A second byte below 0xA0 would spell a character that fits in two bytes. Such overlong
        // forms are not UTF-8; 0xF0 below has the same rule for three bytes.
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        // Beyond 0x8F the character would lie above U+10FFFF, the last of Unicode.
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // The length is compared first, so that a sequence cut off by the end of the text is refused
    // without reading past it.
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

// The name is not escaped: it must hold nothing that JSON would need escaped.
void appendName(std::string& out, std::string_view name) {
    out.append(",\"").append(name).append("\":");
}

} // namespace

std::string_view textFront(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return text;
    // `end` is the first byte left out. With limit 4 and "abc" followed by C3 A9, text[4] is a
    // continuation byte, so `end` steps back to 3 and the front is "abc", without half a
    // character.
    std::size_t end = limit;
    // A continuation byte is never where a sequence starts.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

std::string sha256Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-256 is always there: a digest fails for want of memory alone.
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xF]);
    }
    return hex;
}

std::string clientCertificateJson(std::string_view subject, std::string_view thumbprint) {
    std::string json = "{\"subject\":";
    appendJsonString(json, subject);
    json += ",\"x5t#S256\":";
    appendJsonString(json, thumbprint);
    json += '}';
    return json;
}

void appendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text.front());
        std::size_t used = 1;
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out.append("\\n");
        } else if (c == '\r') {
            out.append("\\r");
        } else if (c == '\t') {
            out.append("\\t");
        } else if (c < 0x20 || c == 0x7F) {
            out.append("\\u00").push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (const std::size_t length = utf8SequenceLength(text); length != 0) {
            // NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR end a line for Unicode-aware readers.
            const std::string_view sequence = text.substr(0, length);
            if (sequence == "\xC2\x85")
                out.append("\\u0085");
            else if (sequence == "\xE2\x80\xA8")
                out.append("\\u2028");
            else if (sequence == "\xE2\x80\xA9")
                out.append("\\u2029");
            else
                out.append(sequence);
            used = length;
        } else {
            out.append("\\ufffd");
        }
        text.remove_prefix(used);
    }
    out.push_back('"');
}

AuditRecord& AuditRecord::text(std::string_view name, std::string_view value) {
    appendName(members_, name);
    appendJsonString(members_, value);
    return *this;
}

AuditRecord& AuditRecord::clientText(std::string_view name, std::string_view value,
                                     std::size_t limit) {
    if (value.size() <= limit)
        return text(name, value);
    // A "path" of 3000 bytes gives "path" with its front, "pathBytes" 3000 and "pathSha256". The
    // limit, the length and the hash refer to the bytes before escaping, which can make six
    // characters of one byte.
    text(name, textFront(value, limit));
    number(std::string(name) + "Bytes", static_cast<std::int64_t>(value.size()));
    return text(std::string(name) + "Sha256", sha256Hex(value));
}

AuditRecord& AuditRecord::number(std::string_view name, std::int64_t value) {
    appendName(members_, name);
    members_.append(std::to_string(value));
    return *this;
}

AuditRecord& AuditRecord::json(std::string_view name, std::string_view value) {
    appendName(members_, name);
    members_.append(value);
    return *this;
}

} // namespace korvane::plugins::webService
