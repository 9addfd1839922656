// File paths from configuration text, the same on every platform: the text is UTF-8 (never the
// platform's narrow code page), and "absolute" follows the platform's own rules. The plug-in's
// other code makes and checks configured paths only through these functions.
//
//   const std::filesystem::path file = pathFromUtf8(value.asString<std::string>());
//   if (!isAbsolutePath(file)) ...
//   message += "\"" + utf8Text(file) + "\"";
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane::plugins::webService {

// The path named by UTF-8 text.
std::filesystem::path pathFromUtf8(std::string_view text);

// The path as UTF-8 text, for messages and for components that take UTF-8 file names.
std::string utf8Text(const std::filesystem::path& path);

// Whether the text is an absolute path by Windows' rules: a drive letter, a colon and a slash or
// backslash ("C:\a", "C:/a"), or two slashes or backslashes, a server name and a separator
// ("\\server\share\a", also the device prefixes "\\?\" and "\\.\"). A drive-relative "C:a", a
// root-relative "\a" and a plain name are not absolute.
bool windowsIsAbsolute(std::string_view text);

// Whether the text is an absolute path by POSIX rules: it begins with a slash.
bool posixIsAbsolute(std::string_view text);

// Whether the path is absolute by the rules of the platform the plug-in runs on.
bool isAbsolutePath(const std::filesystem::path& path);

} // namespace korvane::plugins::webService
