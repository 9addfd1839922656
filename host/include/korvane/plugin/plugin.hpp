#pragma once

#include <korvane/utils/tools/unique.hpp>

#include <span>

namespace korvane::process {
class ServiceProviderRegistry;
}

namespace korvane::plugin {

// Base of a plug-in's one static object. Constructing it makes the plug-in known to the host,
// which later asks it for its service providers:
//   class Plugin : korvane::plugin::Plugin {
//       void registerServiceProviders(process::ServiceProviderRegistry& registry) override {
//           registry.add(provider);
//       }
//       ServiceProvider provider;
//   } plugin;
class Plugin : private utils::tools::Unique {
public:
    Plugin();
    virtual ~Plugin();

    virtual void registerServiceProviders(process::ServiceProviderRegistry& registry) = 0;
};

// The host's side: the plug-ins constructed so far and not yet destroyed, in order of
// construction.
std::span<Plugin* const> registeredPlugins() noexcept;

} // namespace korvane::plugin
