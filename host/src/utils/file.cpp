#include <korvane/utils/io/file.hpp>

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace korvane::utils::io {

namespace {

[[noreturn]] void throwSystemError(int error, const char* action, const std::string& path) {
    throw std::system_error(error, std::generic_category(),
                            std::string(action) + " file \"" + path + "\"");
}

} // namespace

File::File(const std::filesystem::path& path, int access) : pathText_(path.string()) {
    if (access != kRead)
        throw std::invalid_argument("unsupported access mode for file \"" + pathText_ + "\"");
    do {
        descriptor_ = ::open(pathText_.c_str(), O_RDONLY | O_CLOEXEC);
    } while (descriptor_ < 0 && errno == EINTR);
    if (descriptor_ < 0)
        throwSystemError(errno, "cannot open", pathText_);
}

File::~File() {
    ::close(descriptor_);
}

std::string File::readAll() {
    // The size is only a hint: files in /proc report 0, and a file may grow while it is read.
    struct stat status {};
    std::size_t capacity = 4096;
    if (::fstat(descriptor_, &status) == 0 && status.st_size > 0)
        capacity = static_cast<std::size_t>(status.st_size) + 1;
    std::string content(capacity, '\0');
    std::size_t size = 0;
    for (;;) {
        if (size == content.size())
            content.resize(size * 2);
        const ssize_t count = ::read(descriptor_, content.data() + size, content.size() - size);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throwSystemError(errno, "cannot read", pathText_);
        }
        if (count == 0)
            break;
        size += static_cast<std::size_t>(count);
    }
    content.resize(size);
    return content;
}

FileInputStream::FileInputStream(const std::filesystem::path& path)
    : InputStream<char>(true), pathText_(path.string()),
      content_(File(path, File::kRead).readAll()) {
    setReadBuffer(content_.data(), content_.data() + content_.size());
}

} // namespace korvane::utils::io
