// A plug-in for the start-up fault tests: provider "StartupFault" with the class "FileRemover",
// whose microservices remove the files named in "remove" in postRealize. The host runs that step
// for every microservice after all of them are configured and before any is prepared, so a
// Server in the same model finds its files at configuration and misses them at preparation.
//   {"provider": "StartupFault", "class": "FileRemover", "remove": ["/tmp/x/key.pem"]}

#include <korvane/config/resolver.hpp>
#include <korvane/plugin/plugin.hpp>
#include <korvane/process/microservice.hpp>
#include <korvane/process/registries.hpp>
#include <korvane/process/service_provider.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace decoder = korvane::utils::json::decoder;
using namespace korvane;

class FileRemover : public process::Microservice {
public:
    void loadConfig(decoder::Object& config, config::Resolver&,
                    const FallbackConfigHandler& fallback) override {
        for (auto& [name, value] : config) {
            if (name == "remove")
                for (auto& path : value.asArray())
                    paths_.emplace_back(path.asString());
            else
                fallback(name, value);
        }
    }
    void postRealize() override {
        for (const std::filesystem::path& path : paths_)
            if (!std::filesystem::remove(path))
                throw std::runtime_error("nothing to remove at \"" + path.string() + "\"");
    }

private:
    std::vector<std::filesystem::path> paths_;
};

class FileRemoverClass : public process::MicroserviceClass {
public:
    std::string_view name() const override { return "FileRemover"; }
    utils::core::Uuid uuid() const override {
        return utils::core::Uuid("00000000-0000-4000-8000-0000000000f1");
    }
} fileRemoverClass;

class Provider : public process::ServiceProvider {
public:
    class Environment : public process::ServiceProvider::Environment {
    public:
        std::shared_ptr<process::Microservice>
        createMicroservice(const process::MicroserviceClass& microserviceClass,
                           plugin::SharedFactory<process::Microservice>& factory) override {
            if (&microserviceClass != &fileRemoverClass)
                throw std::runtime_error("not a start-up fault class");
            return factory.make<FileRemover>();
        }
    };

    std::string_view name() const override { return "StartupFault"; }
    utils::core::Uuid uuid() const override {
        return utils::core::Uuid("00000000-0000-4000-8000-0000000000f2");
    }
    void registerMicroserviceClasses(process::MicroserviceClassRegistry& registry) override {
        registry.add(fileRemoverClass);
    }
    std::unique_ptr<process::ServiceProvider::Environment> createEnvironment() override {
        return std::make_unique<Environment>();
    }
};

class StartupFaultPlugin : plugin::Plugin {
    void registerServiceProviders(process::ServiceProviderRegistry& registry) override {
        registry.add(provider_);
    }

    Provider provider_;
} startupFaultPlugin;

} // namespace
