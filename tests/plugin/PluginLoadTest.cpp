// Loads the built plug-in library with the host's own loader and follows its registration. The
// library stays loaded: the system's loader may keep a C++ library in memory after unloading it
// anyway.

#include "runner/plugin_library.hpp"

#include <korvane/plugin/plugin.hpp>
#include <korvane/process/registries.hpp>

#include <gtest/gtest.h>

namespace {

TEST(PluginLoad, LoadingTheLibraryRegistersThePluginWithItsProviderAndClass) {
    const std::size_t before = korvane::plugin::registeredPlugins().size();
    static const auto* const library = new korvane::runner::PluginLibrary(
        KORVANE_BIN_DIR "/libkorvane-webservice" KORVANE_LIBRARY_SUFFIX);
    ASSERT_NE(library, nullptr);
    const auto plugins = korvane::plugin::registeredPlugins();
    ASSERT_EQ(plugins.size(), before + 1);

    korvane::process::ServiceProviderRegistry providers;
    plugins.back()->registerServiceProviders(providers);
    korvane::process::ServiceProvider* provider = providers.find("WebService");
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->uuid().toString(), "367774a9-8ab2-4db1-bdf7-5b547a653288");

    korvane::process::MicroserviceClassRegistry classes;
    provider->registerMicroserviceClasses(classes);
    korvane::process::MicroserviceClass* serverClass = classes.find("Server");
    ASSERT_NE(serverClass, nullptr);

    korvane::plugin::SharedFactory<korvane::process::Microservice> factory;
    EXPECT_NE(provider->createEnvironment()->createMicroservice(*serverClass, factory), nullptr);
}

} // namespace
