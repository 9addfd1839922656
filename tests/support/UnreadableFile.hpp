#pragma once

#include <filesystem>
#include <string>

namespace korvane::test {

// A file that another process can open but not read, not even as root or administrator:
// /proc/self/mem on Linux (every read at offset 0 fails with an I/O error); on Windows a file in a
// fresh temporary folder that this object keeps locked, so that every read by another process
// fails. Wine does not enforce such locks; under Wine it is /proc/self/mem again, through the Z:
// drive that shows the Linux root. The lock and the folder go with the object.
//
//   const UnreadableFile unreadable;
//   ... a model that names unreadable.pathText() as its key file ...
//   expected = "cannot read file \"" + unreadable.pathText() + "\": " + unreadable.readError();
class UnreadableFile {
public:
    UnreadableFile();
    ~UnreadableFile();
    UnreadableFile(const UnreadableFile&) = delete;
    UnreadableFile& operator=(const UnreadableFile&) = delete;

    // The path as UTF-8 text.
    const std::string& pathText() const { return pathText_; }
    // The system's text for the error a read of it gives.
    std::string readError() const { return readError_; }

private:
    std::string pathText_;
    std::string readError_;
#ifdef _WIN32
    std::filesystem::path folder_;
    void* lockedFile_ = nullptr;
#endif
};

} // namespace korvane::test
