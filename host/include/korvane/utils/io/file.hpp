#pragma once

#include <korvane/utils/io/input_stream.hpp>
#include <korvane/utils/io/stream_base.hpp>
#include <korvane/utils/tools/unique.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane::utils::io {

// A path as UTF-8 text, the form of messages, model files and command lines on every platform (a
// narrow path string is in the ANSI code page on Windows), and a path from such text.
std::string pathText(const std::filesystem::path& path);
std::filesystem::path pathFromText(std::string_view utf8);

// A device whose whole content can be read at once.
class InputDevice : public virtual StreamBase {
public:
    // The remaining content; throws std::system_error on any failure.
    virtual std::string readAll() = 0;
};

// An open file. Failures throw std::system_error whose text names the path and the system's
// reason, e.g. cannot open file "/etc/key.pem": No such file or directory
//   std::string pem = File(path, File::kRead).readAll();
class File : public InputDevice, private tools::Unique {
public:
    static constexpr int kRead = 0;

    File(const std::filesystem::path& path, int access);
    ~File() override;

    std::string readAll() override;
    // The path as given.
    std::string_view description() const override { return pathText_; }

private:
    std::string pathText_;
    int descriptor_;
};

// Reads a whole file into memory at construction and serves it in place; the description is
// the path, so decoder messages name the file.
class FileInputStream : public InputStream<char> {
public:
    explicit FileInputStream(const std::filesystem::path& path);

    std::string_view description() const override { return pathText_; }

protected:
    bool fillBuffer(std::size_t) override { return false; }

private:
    std::string pathText_;
    std::string content_;
};

} // namespace korvane::utils::io
