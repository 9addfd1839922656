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
    if (value.getType() == decoder::Value::Type::number) {
        const std::string_view text = value.parseNumberString();
        std::uint64_t number = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error == std::errc{} && end == text.data() + text.size() && number >= minimum &&
            number <= maximum)
            return number;
    }
    fail(value.location(), "\"" + std::string(name) + "\" of web service server " +
                               std::string(kind) + " must be a whole number from " +
                               std::to_string(minimum) + " to " + std::to_string(maximum));
}

} // namespace

AuditLogSettings loadAuditLogSettings(const decoder::Value& value) {
    AuditLogSettings settings = loadLogFileSettings(value, "audit log", true);
    if (settings.file.empty())
        fail(value.location(), "missing audit log file path in web service server");
    return settings;
}

AuditLogSettings loadLogFileSettings(const decoder::Value& value, std::string_view kind,
                                     bool withSync) {
    const decoder::Object object = value.asObject();
    AuditLogSettings settings;
    for (auto& [name, member] : object) {
        if (name == "file") {
            const auto text = member.asString();
            settings.file = pathFromUtf8(text);
            if (text.empty() || !isAbsolutePath(settings.file) || text.ends_with('/') ||
                text.ends_with('\\'))
                fail(member.location(), std::string(kind) + " file path of web service server "
                                                            "must be the absolute path of a file");
        } else if (name == "maxBytes")
            settings.maxBytes =
                readWholeNumber(member, "maxBytes", kind, 4096, std::uint64_t{1} << 40);
        else if (name == "keep")
            settings.keep = static_cast<unsigned>(readWholeNumber(member, "keep", kind, 1, 1000));
        else if (name == "sync" && withSync)
            settings.sync = member.asBoolean();
        else
            config::throwUnknownParameterError(name);
    }
    return settings;
}

} // namespace korvane::plugins::webService
