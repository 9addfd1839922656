#pragma once

#include "plugin/ServiceProvider.hpp"

#include <korvane/plugin/plugin.hpp>
#include <korvane/process/registries.hpp>

namespace korvane::plugins::webService {

// The library's entry into the host. Its one static object registers the plug-in while the
// library loads; the host then asks it for its service provider.
class Plugin : korvane::plugin::Plugin {
public:
    Plugin();
    void registerServiceProviders(korvane::process::ServiceProviderRegistry& registry) override;

private:
    ServiceProvider serviceProvider;
};

} // namespace korvane::plugins::webService
