#include "plugin_library.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace korvane::runner {

// The path is made absolute so that a bare file name means a file, not a search of the
// loader's library path.
PluginLibrary::PluginLibrary(const std::filesystem::path& path)
    : handle_(dlopen(std::filesystem::absolute(path).c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_)
        throw std::runtime_error("cannot load plug-in: " + std::string(dlerror()));
}

PluginLibrary::~PluginLibrary() {
    dlclose(handle_);
}

} // namespace korvane::runner
