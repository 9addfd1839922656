#include <korvane/utils/io/file.hpp>

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace korvane::utils::io {

namespace {

// The C run-time's file calls, by platform. Windows opens the path through its UTF-16 form, so a
// name with any letters works whatever the ANSI code page is.
#ifdef _WIN32
int openForReading(const std::filesystem::path& path) {
    const int descriptor = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    // Windows refuses to open a folder (EACCES); report it as other systems do when it is read.
    std::error_code ignored;
    if (descriptor < 0 && errno == EACCES && std::filesystem::is_directory(path, ignored))
        errno = EISDIR;
    return descriptor;
}
long long readSome(int descriptor, char* buffer, std::size_t size) {
    constexpr std::size_t kMaxChunk = 1u << 30;
    return ::_read(descriptor, buffer, static_cast<unsigned>(size < kMaxChunk ? size : kMaxChunk));
}
long long fileSize(int descriptor) {
    struct _stat64 status {};
    return ::_fstat64(descriptor, &status) == 0 ? status.st_size : 0;
}
void closeFile(int descriptor) {
    ::_close(descriptor);
}
#else
int openForReading(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}
long long readSome(int descriptor, char* buffer, std::size_t size) {
    return ::read(descriptor, buffer, size);
}
long long fileSize(int descriptor) {
    struct stat status {};
    return ::fstat(descriptor, &status) == 0 ? status.st_size : 0;
}
void closeFile(int descriptor) {
    ::close(descriptor);
}
#endif

[[noreturn]] void throwSystemError(int error, const char* action, const std::string& path) {
    throw std::system_error(error, std::generic_category(),
                            std::string(action) + " file \"" + path + "\"");
}

} // namespace

std::string pathText(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

std::filesystem::path pathFromText(std::string_view utf8) {
    return std::u8string(utf8.begin(), utf8.end());
}

File::File(const std::filesystem::path& path, int access) : pathText_(pathText(path)) {
    if (access != kRead)
        throw std::invalid_argument("unsupported access mode for file \"" + pathText_ + "\"");
    do {
        descriptor_ = openForReading(path);
    } while (descriptor_ < 0 && errno == EINTR);
    if (descriptor_ < 0)
        throwSystemError(errno, "cannot open", pathText_);
}

File::~File() {
    closeFile(descriptor_);
}

std::string File::readAll() {
    // The size is only a hint: files in /proc report 0, and a file may grow while it is read.
    std::size_t capacity = 4096;
    if (const long long reported = fileSize(descriptor_); reported > 0)
        capacity = static_cast<std::size_t>(reported) + 1;
    std::string content(capacity, '\0');
    std::size_t size = 0;
    for (;;) {
        if (size == content.size())
            content.resize(size * 2);
        const long long count = readSome(descriptor_, content.data() + size, content.size() - size);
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
    : InputStream<char>(true), pathText_(pathText(path)),
      content_(File(path, File::kRead).readAll()) {
    setReadBuffer(content_.data(), content_.data() + content_.size());
}

} // namespace korvane::utils::io
