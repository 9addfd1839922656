/*
 * Appends to one file while keeping in size_ the length the file should have. Each append goes
 * through open, which compares that length with the disk and opens the file anew when they differ;
 * the same length is what a failed write is cut back to. Rotation closes the file first, and the
 * append after it opens a new one.
 */
#include "audit/JsonLinesFile.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace korvane::plugins::webService {

namespace fs = std::filesystem;

namespace {

std::string errnoText(const char* otherwise) {
    // Callers set errno to 0 before the call they report on, as a failure need not set it; the
    // fallback text then serves.
    const int error = errno;
    return error != 0 ? std::strerror(error) : otherwise;
}

} // namespace

JsonLinesFile::JsonLinesFile(fs::path path) : path_(std::move(path)) {}

JsonLinesFile::~JsonLinesFile() {
    close();
}

void JsonLinesFile::close() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

std::optional<std::string> JsonLinesFile::open() {
    // A file removed, replaced or cut short behind the writer's back is opened anew; the lines
    // show the gap.
    std::error_code error;
    const std::uintmax_t onDisk = fs::file_size(path_, error);
    if (file_ != nullptr && (error || onDisk != size_))
        close();
    if (file_ != nullptr)
        return std::nullopt;
    errno = 0;
    file_ = openForAppend(path_);
    if (file_ == nullptr)
        return errnoText("it cannot be opened");
    size_ = fs::file_size(path_, error);
    if (error) {
        // Without a known size a failed write could not be taken back, so the file does not stay
        // open.
        close();
        return error.message();
    }
    return std::nullopt;
}

std::optional<std::string> JsonLinesFile::append(std::string_view text, bool durable) {
    if (auto failure = open())
        return failure;
    errno = 0;
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), file_);
    const bool done = written == text.size() && std::fflush(file_) == 0;
    if (!done) {
        // The reason is read before close, which may change errno.
        std::string failure = errnoText("write failed");
        // A part of a line would break every line after it: it is taken back where possible.
        close();
        std::error_code ignored;
        // size_ still holds the length before this write: with 500 bytes in the file and 80 of 200
        // written, it is cut back to 500.
        if (written != 0)
            fs::resize_file(path_, size_, ignored);
        return failure;
    }
    // Counted before the sync: the text is in the file even if the sync fails, and a stale size
    // would make the next open take the file for a changed one.
    size_ += written;
    if (durable && !syncToDisk(file_))
        return "cannot be synced to disk: " + errnoText("sync failed");
    return std::nullopt;
}

std::error_code JsonLinesFile::rotate(unsigned keep) {
    close();
    return rotateFiles(path_, keep);
}

std::error_code JsonLinesFile::rotate(unsigned keep, const MayRemove& mayRemove,
                                      std::vector<fs::path>& removed) {
    close();
    return rotateFiles(path_, keep, mayRemove, removed);
}

} // namespace korvane::plugins::webService
