#include "audit/RotatedFiles.hpp"

#include <string>

namespace korvane::plugins::webService {

namespace fs = std::filesystem;

std::FILE* openForAppend(const fs::path& path) {
#ifdef _WIN32
    std::FILE* file = _wfopen(path.c_str(), L"ab");
#else
    std::FILE* file = std::fopen(path.c_str(), "ab");
#endif
    if (file != nullptr)
        std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

fs::path rotatedPath(const fs::path& file, unsigned index) {
    fs::path name = file;
    name += "." + std::to_string(index);
    return name;
}

std::error_code rotateFiles(const fs::path& file, unsigned keep) {
    std::error_code error;
    fs::remove(rotatedPath(file, keep), error);
    for (unsigned index = keep; index > 1; --index) {
        const fs::path from = rotatedPath(file, index - 1);
        if (fs::exists(from, error))
            fs::rename(from, rotatedPath(file, index), error);
    }
    fs::rename(file, rotatedPath(file, 1), error);
    return error;
}

} // namespace korvane::plugins::webService
