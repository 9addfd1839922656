// Reads the path of a key or key set file from the configuration and checks that it names an
// existing regular file, so that a wrong path is reported where it is written.
#pragma once

#include <filesystem>

#include <korvane/utils/json/decoder.hpp>

namespace korvane::plugins::webService {

// The messages of one kind of file.
struct FilePathMessages {
    const char* empty;    // the path is empty
    const char* relative; // the path is not absolute
    const char* kind;     // "<kind> \"<path>\" of ..." when it does not exist or is no file
};

// Throws located configuration errors for an empty, relative, missing or non-regular path,
// and std::filesystem::filesystem_error when the file system cannot be asked.
std::filesystem::path readConfiguredFilePath(const utils::json::decoder::Value& value,
                                             const FilePathMessages& messages);

} // namespace korvane::plugins::webService
