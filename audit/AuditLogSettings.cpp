/*
 * Reads the JSON objects that configure the Server's log files into settings whose paths, numbers
 * and addresses have been checked. An audit trail enters through loadAuditLogSettings, which lets
 * loadLogFileSettings walk the object's members and then insists on a file. A "forward" member
 * goes on to loadForwardSettings, which leaves the splitting of the address to
 * parseForwardAddress. Members that are absent keep the defaults of the settings structs. The
 * functions share no state: a settings object is filled and returned, or an exception ends the
 * reading.
 */
#include "audit/AuditLogSettings.hpp"

#include "platform/Paths.hpp"

#include <korvane/config/unknown_parameter_error.hpp>

#include <charconv>
#include <stdexcept>
#include <string>
#include <system_error>

namespace korvane::plugins::webService {

namespace decoder = utils::json::decoder;

namespace {

[[noreturn]] void fail(const decoder::Location& location, const std::string& message) {
    decoder::throwWithLocation(location, std::runtime_error(message));
}

// A whole number from `minimum` to `maximum`, written without fraction or exponent.
std::uint64_t readWholeNumber(const decoder::Value& value, std::string_view name,
                              std::string_view kind, std::uint64_t minimum, std::uint64_t maximum) {
    // A value of another type falls through to the same message as a number out of range.
    if (value.getType() == decoder::Value::Type::number) {
        const std::string_view text = value.parseNumberString();
        std::uint64_t number = 0;
        // from_chars takes digits alone for an unsigned type: "1e3" stops at the "e" and "1.5" at
        // the point, so `end` falls short of the text's end; "-1" and a number beyond 64 bits set
        // `error`.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error == std::errc{} && end == text.data() + text.size() && number >= minimum &&
            number <= maximum)
            return number;
    }
    fail(value.location(), "\"" + std::string(name) + "\" of web service server " +
                               std::string(kind) + " must be a whole number from " +
                               std::to_string(minimum) + " to " + std::to_string(maximum));
}

ForwardSettings loadForwardSettings(const decoder::Value& value) {
    ForwardSettings settings;
    for (auto& [name, member] : value.asObject()) {
        if (name == "address") {
            try {
                // The parser knows the text but not its place in the configuration, so its error
                // is caught here and thrown again with the member's location.
                parseForwardAddress(member.asString(), settings);
            } catch (const std::runtime_error& e) {
                fail(member.location(), e.what());
            }
        } else if (name == "trustedCertificates") {
            const auto text = member.asString();
            settings.trustedCertificates = pathFromUtf8(text);
            if (!isAbsolutePath(settings.trustedCertificates))
                fail(member.location(), "audit log forward \"trustedCertificates\" of web service "
                                        "server must be the absolute path of a PEM file");
        } else if (name == "queueRecords")
            settings.queueRecords = static_cast<std::size_t>(
                readWholeNumber(member, "queueRecords", "audit log forward", 1, 1000000));
        else
            config::throwUnknownParameterError(name);
    }
    // parseForwardAddress never accepts an empty host, so a host still empty after the loop means
    // that no "address" was given. There is no member to point at then, and the error carries the
    // place of the whole object.
    if (settings.host.empty())
        fail(value.location(), "missing \"address\" of web service server audit log forward");
    return settings;
}

} // namespace

void parseForwardAddress(std::string_view text, ForwardSettings& settings) {
    // The last colon divides host and port, since an IPv6 address has colons of its own:
    // "[::1]:6514" gives "[::1]" and "6514".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        throw std::runtime_error("audit log forward address \"" + std::string(text) +
                                 "\" must be host:port");
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    // The brackets go before the host is checked, so that one still there afterwards is a stray:
    // "[::1:6514" keeps its "[" and is refused.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // A host with a colon counts only when it was written in brackets. "::1:6514" would otherwise
    // pass as host "::1" with port 6514, though it may be meant as an address without a port.
    const bool hostFits = !host.empty() && host.find_first_of("[]/ ") == std::string_view::npos &&
                          (host.find(':') == std::string_view::npos || text.front() == '[');
    if (!hostFits || error != std::errc{} || end != port.data() + port.size() || number == 0 ||
        number > 65535)
        throw std::runtime_error("audit log forward address \"" + std::string(text) +
                                 "\" must be host:port, with a port from 1 to 65535");
    // Nothing is stored before every check has passed, so a refused address leaves the settings as
    // they were. `address` keeps the brackets for log lines, `host` has lost them.
    settings.address = text;
    settings.host = host;
    settings.port = port;
}

AuditLogSettings loadAuditLogSettings(const decoder::Value& value) {
    AuditLogSettings settings = loadLogFileSettings(value, "audit log", true);
    // loadLogFileSettings accepts an object without "file"; an audit trail cannot do without one.
    if (settings.file.empty())
        fail(value.location(), "missing audit log file path in web service server");
    return settings;
}

AuditLogSettings loadLogFileSettings(const decoder::Value& value, std::string_view kind,
                                     bool auditTrail) {
    const decoder::Object object = value.asObject();
    AuditLogSettings settings;
    // The audit trail's own members match only with `auditTrail`. For another log, "sync" falls
    // through to the last branch and is reported as an unknown parameter, instead of being
    // ignored.
    for (auto& [name, member] : object) {
        if (name == "file") {
            const auto text = member.asString();
            settings.file = pathFromUtf8(text);
            // A path that ends in a separator names a directory. Both separators are refused on
            // every platform.
            if (text.empty() || !isAbsolutePath(settings.file) || text.ends_with('/') ||
                text.ends_with('\\'))
                fail(member.location(), std::string(kind) + " file path of web service server "
                                                            "must be the absolute path of a file");
        } else if (name == "maxBytes")
            settings.maxBytes =
                readWholeNumber(member, "maxBytes", kind, 4096, std::uint64_t{1} << 40);
        else if (name == "keep")
            settings.keep = static_cast<unsigned>(readWholeNumber(member, "keep", kind, 1, 1000));
        else if (name == "sync" && auditTrail)
            settings.sync = member.asBoolean();
        else if (name == "checkpointSeconds" && auditTrail)
            settings.checkpoint =
                std::chrono::seconds(readWholeNumber(member, "checkpointSeconds", kind, 1, 86400));
        else if (name == "forward" && auditTrail)
            settings.forward = loadForwardSettings(member);
        else
            config::throwUnknownParameterError(name);
    }
    return settings;
}

} // namespace korvane::plugins::webService
