// The files of a log that rotates by size: "FILE" is written, "FILE.1" is the newest of those
// rotated out, and so on.
//
//     std::FILE* file = openForAppend(path);        // unbuffered: one write per line
//     ...
//     std::fclose(file);                            // Windows renames no open file
//     if (const std::error_code error = rotateFiles(path, keep)) ...
#pragma once

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace korvane::plugins::webService {

// Opens the file for appending, unbuffered, so that each line goes to the system in one write;
// null when it cannot be opened (errno says why).
std::FILE* openForAppend(const std::filesystem::path& path);

// "FILE.index".
std::filesystem::path rotatedPath(const std::filesystem::path& file, unsigned index);

// Renames FILE to FILE.1, FILE.1 to FILE.2 and so on, keeping `keep` rotated files; the error of
// renaming FILE itself (the file then stays in use).
std::error_code rotateFiles(const std::filesystem::path& file, unsigned keep);

} // namespace korvane::plugins::webService
