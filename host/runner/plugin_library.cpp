#include "plugin_library.hpp"

#ifdef _WIN32
#include <korvane/utils/io/file.hpp>

#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <stdexcept>
#include <string>

namespace korvane::runner {

// The path is made absolute so that a bare file name means a file, not a search of the
// loader's library path.
#ifdef _WIN32
namespace {

// The system's text for an error code, without its line end.
std::string systemMessage(DWORD error) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length > 0 ? std::string(text, length) : "error " + std::to_string(error);
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return message;
}

} // namespace

PluginLibrary::PluginLibrary(const std::filesystem::path& path)
    : handle_(LoadLibraryW(std::filesystem::absolute(path).c_str())) {
    if (!handle_) {
        const DWORD error = GetLastError();
        throw std::runtime_error("cannot load plug-in: " + utils::io::pathText(path) + ": " +
                                 systemMessage(error));
    }
}

PluginLibrary::~PluginLibrary() {
    FreeLibrary(static_cast<HMODULE>(handle_));
}
#else
PluginLibrary::PluginLibrary(const std::filesystem::path& path)
    : handle_(dlopen(std::filesystem::absolute(path).c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_)
        throw std::runtime_error("cannot load plug-in: " + std::string(dlerror()));
}

PluginLibrary::~PluginLibrary() {
    dlclose(handle_);
}
#endif

} // namespace korvane::runner
