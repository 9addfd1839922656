/*
 * Turns a configured text into a path and checks in turn that it is not empty, is absolute, exists
 * and is a regular file, throwing at the value's place in the configuration.
 */
#include "verification/ConfiguredFilePath.hpp"

#include "platform/Paths.hpp"

#include <stdexcept>
#include <string>

namespace korvane::plugins::webService {

namespace decoder = utils::json::decoder;

std::filesystem::path readConfiguredFilePath(const decoder::Value& value,
                                             const FilePathMessages& messages) {
    const std::filesystem::path path = pathFromUtf8(value.asString<std::string>());
    // Does not return, because throwWithLocation throws; each check can rely on those before it.
    const auto fail = [&value](const std::string& message) {
        decoder::throwWithLocation(value.location(), std::runtime_error(message));
    };
    if (path.empty()) {
        fail(messages.empty);
    }
    if (!isAbsolutePath(path)) {
        fail(messages.relative);
    }
    const std::string named = std::string(messages.kind) + " \"" + utf8Text(path) + "\"";
    if (!std::filesystem::exists(path)) {
        fail(named + " of web service server authentication does not exist");
    }
    // status follows symbolic links, so a link to a regular file is accepted.
    if (!std::filesystem::is_regular_file(std::filesystem::status(path))) {
        fail(named + " of web service server authentication is not a file");
    }
    return path;
}

} // namespace korvane::plugins::webService
