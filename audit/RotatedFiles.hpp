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
#include <functional>
#include <system_error>
#include <vector>

namespace korvane::plugins::webService {

// Opens the file for appending, unbuffered, so that each line goes to the system in one write;
// null when it cannot be opened (errno says why).
std::FILE* openForAppend(const std::filesystem::path& path);

// "FILE.index".
std::filesystem::path rotatedPath(const std::filesystem::path& file, unsigned index);

// Renames FILE to FILE.1, FILE.1 to FILE.2 and so on, keeping `keep` rotated files; the error of
// renaming FILE itself (the file then stays in use).
std::error_code rotateFiles(const std::filesystem::path& file, unsigned keep);

// Asked for each rotated file that would be beyond `keep`, oldest first, before it is removed:
// false keeps it, and the younger ones too, as "FILE.(keep+1)" and beyond.
using MayRemove = std::function<bool(const std::filesystem::path& file)>;

// rotateFiles, removing only what `mayRemove` allows (rotated files left beyond `keep` earlier
// are asked about again at each rotation) and adding each file it removed to `removed`.
std::error_code rotateFiles(const std::filesystem::path& file, unsigned keep,
                            const MayRemove& mayRemove,
                            std::vector<std::filesystem::path>& removed);

// Hands what was written to the file to the disk itself (its data, not every file time), so that
// it outlasts a crash of the machine; false when the system says it could not.
bool syncToDisk(std::FILE* file);

} // namespace korvane::plugins::webService
