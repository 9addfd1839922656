#include "plugin/Plugin.hpp"

namespace korvane::plugins::webService {

void Plugin::registerServiceProviders(korvane::process::ServiceProviderRegistry& registry) {
    registry.add(serviceProvider);
}

namespace {
// Registers the plug-in with the host while the library loads.
Plugin pluginObject;
} // namespace

} // namespace korvane::plugins::webService
