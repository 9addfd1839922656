#include "plugin/Plugin.hpp"

#include "platform/LibraryPin.hpp"

namespace korvane::plugins::webService {

Plugin::Plugin() {
    keepLibraryLoaded();
}

void Plugin::registerServiceProviders(korvane::process::ServiceProviderRegistry& registry) {
    registry.add(serviceProvider);
}

namespace {
// Registers the plug-in with the host while the library loads.
Plugin pluginObject;
} // namespace

} // namespace korvane::plugins::webService
