#include "audit/RotatedFiles.hpp"

#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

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
    std::vector<fs::path> removed;
    return rotateFiles(file, keep, {}, removed);
}

std::error_code rotateFiles(const fs::path& file, unsigned keep, const MayRemove& mayRemove,
                            std::vector<fs::path>& removed) {
    std::error_code error;
    // The oldest file: FILE.keep, or one held back beyond it.
    unsigned top = keep;
    if (mayRemove) {
        while (fs::exists(rotatedPath(file, top + 1), error))
            ++top;
    }
    // Every file from FILE.keep on moves beyond `keep`: removed oldest first, where allowed.
    while (top >= keep && fs::exists(rotatedPath(file, top), error) &&
           (!mayRemove || mayRemove(rotatedPath(file, top)))) {
        // One that cannot be removed stays the oldest, and is asked about again next time.
        if (!fs::remove(rotatedPath(file, top), error))
            break;
        removed.push_back(rotatedPath(file, top));
        --top;
    }
    if (top < keep)
        top = keep;
    for (unsigned index = top + 1; index > 1; --index) {
        const fs::path from = rotatedPath(file, index - 1);
        if (fs::exists(from, error))
            fs::rename(from, rotatedPath(file, index), error);
    }
    fs::rename(file, rotatedPath(file, 1), error);
    return error;
}

bool syncToDisk(std::FILE* file) {
#ifdef _WIN32
    return _commit(_fileno(file)) == 0;
#else
    return fdatasync(fileno(file)) == 0;
#endif
}

} // namespace korvane::plugins::webService
