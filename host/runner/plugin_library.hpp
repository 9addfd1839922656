#pragma once

#include <korvane/utils/tools/unique.hpp>

#include <filesystem>

namespace korvane::runner {

// A plug-in library loaded with the platform's dynamic loader; unloaded on destruction.
// Loading it constructs its static objects, which register its plug-in with the host.
class PluginLibrary : private utils::tools::Unique {
public:
    // Throws std::runtime_error with the loader's reason.
    explicit PluginLibrary(const std::filesystem::path& path);
    ~PluginLibrary();

private:
    void* handle_;
};

} // namespace korvane::runner
