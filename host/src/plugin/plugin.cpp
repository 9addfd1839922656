#include <korvane/plugin/plugin.hpp>

#include <algorithm>
#include <vector>

namespace korvane::plugin {

namespace {

// Plug-ins register while their libraries load, on the host's thread.
std::vector<Plugin*>& plugins() {
    static std::vector<Plugin*> list;
    return list;
}

} // namespace

Plugin::Plugin() {
    plugins().push_back(this);
}

Plugin::~Plugin() {
    std::erase(plugins(), this);
}

std::span<Plugin* const> registeredPlugins() noexcept {
    return plugins();
}

} // namespace korvane::plugin
