// A log file of JSON Lines that rotates by size, as the audit trail and the access log write
// theirs: what is appended goes to the system in one write, so that a line is never mixed with
// another's, and a write that fails is taken back, so that no part of a line breaks the ones
// after it. A file removed, replaced or cut short behind the writer's back is opened anew. When
// to rotate, and what a failure is called, is the owner's: the writer only says why it failed.
//
//     JsonLinesFile file(settings.file);
//     if (const auto failure = file.append(lines)) report(*failure);   // nothing of it written
//     if (file.size() >= settings.maxBytes) file.rotate(settings.keep); // FILE becomes FILE.1
//
// Not thread-safe: one owner writes it, under its own lock or from its own thread.
#pragma once

#include "audit/RotatedFiles.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace korvane::plugins::webService {

class JsonLinesFile {
public:
    explicit JsonLinesFile(std::filesystem::path path);
    ~JsonLinesFile();
    JsonLinesFile(const JsonLinesFile&) = delete;
    JsonLinesFile& operator=(const JsonLinesFile&) = delete;

    // Appends the text (whole lines with their line ends) in one write, opening the file where it
    // is not open; with `durable` it is on the disk too before this returns. Nothing when it was
    // written, else why not: then nothing of it stays in the file, except when only the sync to
    // the disk failed (the text is in the file, perhaps not on the disk).
    std::optional<std::string> append(std::string_view text, bool durable = false);
    // Opens the file where it is not open (or changed behind the writer's back); why not.
    std::optional<std::string> open();
    void close();

    bool isOpen() const { return file_ != nullptr; }
    // The file's size as the writer last knew it: what it held when opened and what was appended.
    std::uint64_t size() const { return size_; }
    const std::filesystem::path& path() const { return path_; }

    // Closes the file (Windows renames no open file) and rotates it, keeping `keep` rotated files:
    // rotateFiles, whose error it returns. The next append opens a new file.
    std::error_code rotate(unsigned keep);
    std::error_code rotate(unsigned keep, const MayRemove& mayRemove,
                           std::vector<std::filesystem::path>& removed);

private:
    const std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
};

} // namespace korvane::plugins::webService
