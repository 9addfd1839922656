#pragma once

#include "model_reader.hpp"
#include "plugin_library.hpp"
#include "simulator.hpp"

#include <korvane/config/resolver.hpp>
#include <korvane/plugin/shared_factory.hpp>
#include <korvane/process/microservice.hpp>
#include <korvane/process/registries.hpp>
#include <korvane/process/service_provider.hpp>
#include <korvane/utils/tools/unique.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvane::runner {

// Drives a model's microservices through their life. Set up with start(); then the caller
// waits for the stop signal and calls stop(). Errors are reported on standard error, located
// in the model file where they have a place.
class Runner : private utils::tools::Unique {
public:
    Runner(std::vector<std::filesystem::path> plugins, std::filesystem::path modelPath);
    ~Runner();

    // Loads the plug-ins and the model, configures, resolves, realizes and prepares every
    // microservice. False after an error, once whatever had been prepared is cleaned up.
    bool start();
    // Cleans up every prepared microservice; false if any clean-up failed.
    bool stop();

private:
    struct Instance {
        MicroserviceDeclaration declaration;
        std::shared_ptr<process::Microservice> microservice;
    };

    void loadPlugins();
    void readModel();
    void createMicroservices();
    void configure();
    // Runs one step on every microservice in order.
    void forEach(void (process::Microservice::*step)());
    // Cleans up the prepared microservices in reverse order, then releases all of them.
    bool cleanUp();

    const std::vector<std::filesystem::path> pluginPaths_;
    const std::filesystem::path modelPath_;
    const std::string modelDescription_;

    // Declared first so that everything made by the plug-ins is gone before they unload.
    std::vector<std::unique_ptr<PluginLibrary>> libraries_;
    process::ServiceProviderRegistry providers_;
    std::map<const process::ServiceProvider*, process::MicroserviceClassRegistry> classes_;
    std::map<const process::ServiceProvider*,
             std::unique_ptr<process::ServiceProvider::Environment>>
        environments_;
    std::string modelText_;
    config::Resolver resolver_;
    Model model_;
    plugin::SharedFactory<process::Microservice> factory_;
    std::vector<Instance> instances_;
    // How many microservices, from the first, have been prepared.
    std::size_t prepared_ = 0;
    // Changes the simulated elements while the microservices run.
    std::unique_ptr<Simulator> simulator_;
};

} // namespace korvane::runner
