#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace korvane::test {

// Makes a new, empty folder in the system's temporary folder, named the prefix (UTF-8) and a
// random suffix; throws std::runtime_error when none can be made. The caller removes it.
//
//   const std::filesystem::path folder = makeTemporaryFolder("korvane-e2e-");
std::filesystem::path makeTemporaryFolder(std::string_view prefix);

// A folder made by makeTemporaryFolder for as long as the object lives, then removed with
// everything in it.
//
//   const TemporaryFolder folder("korvane-e2e-");
//   write(folder.path / "model.json");
struct TemporaryFolder {
    explicit TemporaryFolder(std::string_view prefix) : path(makeTemporaryFolder(prefix)) {}
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    std::filesystem::path path;
};

// A path as UTF-8 text, the form model files and command lines take on every platform (a narrow
// path string is in the ANSI code page on Windows).
std::string utf8Text(const std::filesystem::path& path);

// The lines of a file, without their line ends; none when it cannot be read.
std::vector<std::string> linesOf(const std::filesystem::path& file);

// Renames `from` over `to`, as a downloader replaces a file. Windows refuses the rename while a
// reader has `to` open, so a refusal is tried again for a few seconds before it throws
// std::filesystem::filesystem_error.
void replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace korvane::test
