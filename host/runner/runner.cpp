/*
 * Takes a model from plug-in files to running microservices and back down again. start() loads the
 * libraries, reads the model text, creates one instance per declaration, then walks the text a
 * second time to configure them before the remaining life-cycle steps and the simulator. Each
 * stage uses what the previous one stored in the members, so their order matters. Any exception in
 * start() is reported and leads to cleanUp(), which stop() uses too.
 */
#include "runner.hpp"

#include <korvane/plugin/plugin.hpp>
#include <korvane/utils/io/file.hpp>
#include <korvane/utils/io/memory_input_stream.hpp>

#include <iostream>
#include <stdexcept>

namespace korvane::runner {

namespace {

namespace decoder = utils::json::decoder;

using utils::io::pathText;

[[noreturn]] void fail(const decoder::Location& location, const std::string& message) {
    decoder::throwWithLocation(location, std::runtime_error(message));
}

// Runs a microservice's operation; an error without a place of its own is placed at the
// microservice's name in the model file.
template <class Step> void atMicroservice(const MicroserviceDeclaration& declaration, Step&& step) {
    try {
        step();
    } catch (const decoder::Exception&) {
        // Passed on unchanged, so an error located inside the microservice's settings keeps that
        // more exact place.
        throw;
    } catch (const std::exception& error) {
        fail(declaration.location, "microservice \"" + declaration.name + "\": " + error.what());
    }
}

// Reports the exception being handled on standard error, with its place when it has one.
void reportError() {
    // Rethrows the current exception to sort it by type, so this may only be called from within a
    // catch block; elsewhere the bare throw would terminate the program.
    try {
        throw;
    } catch (const decoder::Exception& error) {
        std::cerr << error.what() << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "korvane-host: " << error.what() << std::endl;
    } catch (...) {
        std::cerr << "korvane-host: unknown error" << std::endl;
    }
}

} // namespace

// The description is built from the member modelPath_, as the parameter of similar name has been
// moved from by then.
Runner::Runner(std::vector<std::filesystem::path> plugins, std::filesystem::path modelPath)
    : pluginPaths_(std::move(plugins)), modelPath_(std::move(modelPath)),
      modelDescription_(pathText(modelPath_)) {}

Runner::~Runner() = default;

bool Runner::start() {
    try {
        loadPlugins();
        readModel();
        createMicroservices();
        configure();
        // Every loadConfig call receives resolver_, so this waits until all of them are done.
        resolver_.resolve();
        forEach(&process::Microservice::realize);
        forEach(&process::Microservice::postRealize);
        for (Instance& instance : instances_) {
            atMicroservice(instance.declaration, [&] { instance.microservice->prepare(); });
            // Counted only after prepare() returns. If the third of five throws, prepared_ is 2
            // and cleanUp() handles the first two, not the one that failed.
            ++prepared_;
        }
        forEach(&process::Microservice::postPrepare);
        simulator_ = std::make_unique<Simulator>(model_.elements);
        simulator_->start();
        return true;
    } catch (...) {
        reportError();
    }
    cleanUp();
    return false;
}

bool Runner::stop() {
    return cleanUp();
}

void Runner::loadPlugins() {
    for (const std::filesystem::path& path : pluginPaths_) {
        // Loading a library registers its plug-ins as a side effect, so the count beforehand marks
        // where the new ones begin: with 2 known and 3 afterwards, subspan(2) holds the one added.
        // A library that is already loaded does not construct its static objects again, so listing
        // the same path twice ends in the error below.
        const std::size_t known = plugin::registeredPlugins().size();
        libraries_.push_back(std::make_unique<PluginLibrary>(path));
        const auto added = plugin::registeredPlugins().subspan(known);
        if (added.empty())
            throw std::runtime_error("\"" + pathText(path) + "\" registers no plug-in");
        for (plugin::Plugin* loaded : added)
            loaded->registerServiceProviders(providers_);
    }
    for (process::ServiceProvider& provider : providers_.providers())
        provider.registerMicroserviceClasses(classes_[&provider]);
}

void Runner::readModel() {
    // Kept in a member because configure() parses the same text again; both walks therefore see
    // identical content even if the file changes in between.
    modelText_ = utils::io::File(modelPath_, utils::io::File::kRead).readAll();
    utils::io::MemoryInputStream<char> stream(
        modelText_.data(), modelText_.data() + modelText_.size(), modelDescription_);
    decoder::Document document(stream);
    model_ = runner::readModel(document, resolver_);
}

void Runner::createMicroservices() {
    // Every provider gets an environment, including those that no declaration names.
    for (process::ServiceProvider& provider : providers_.providers())
        environments_[&provider] = provider.createEnvironment();
    for (const MicroserviceDeclaration& declaration : model_.microservices) {
        process::ServiceProvider* provider = providers_.find(declaration.provider);
        if (!provider)
            fail(declaration.providerLocation,
                 "unknown service provider \"" + declaration.provider + "\"");
        const process::MicroserviceClass* microserviceClass =
            classes_[provider].find(declaration.className);
        if (!microserviceClass)
            fail(declaration.classLocation, "service provider \"" + declaration.provider +
                                                "\" has no microservice class \"" +
                                                declaration.className + "\"");
        std::shared_ptr<process::Microservice> microservice;
        atMicroservice(declaration, [&] {
            microservice =
                environments_[provider]->createMicroservice(*microserviceClass, factory_);
            if (!microservice)
                throw std::runtime_error("no microservice created");
        });
        // Instances stay in declaration order, without gaps, since any failure above throws.
        instances_.push_back({declaration, std::move(microservice)});
    }
}

// The second walk over the model file: each microservice reads its own object. The elements
// were read by the first walk, which also refused unknown sections.
void Runner::configure() {
    utils::io::MemoryInputStream<char> stream(
        modelText_.data(), modelText_.data() + modelText_.size(), modelDescription_);
    decoder::Document document(stream);
    const process::Microservice::FallbackConfigHandler fallback;
    // Advances in step with the members of "microservices". This holds because the first walk made
    // one declaration per member of the same text, and createMicroservices() one instance per
    // declaration.
    auto instance = instances_.begin();
    for (auto& [section, content] : document.readAsObject()) {
        if (section != "microservices")
            continue;
        for (auto& member : content.asObject()) {
            decoder::Object config = member.value.asObject();
            atMicroservice(instance->declaration, [&] {
                instance->microservice->loadConfig(config, resolver_, fallback);
            });
            ++instance;
        }
    }
}

void Runner::forEach(void (process::Microservice::*step)()) {
    for (Instance& instance : instances_)
        atMicroservice(instance.declaration, [&] { (*instance.microservice.*step)(); });
}

bool Runner::cleanUp() {
    // Destroying the simulator joins its thread, so simulated values no longer change while the
    // microservices clean up.
    simulator_.reset();
    bool clean = true;
    // All preCleanup calls come before the first cleanup. With prepared_ at 3, each pass visits
    // indices 2, 1 and 0.
    for (auto step : {&process::Microservice::preCleanup, &process::Microservice::cleanup}) {
        for (std::size_t i = prepared_; i-- > 0;) {
            try {
                atMicroservice(instances_[i].declaration,
                               [&] { (*instances_[i].microservice.*step)(); });
            } catch (...) {
                reportError();
                // The loop goes on after a failure, and a microservice whose preCleanup threw
                // still gets its cleanup.
                clean = false;
            }
        }
    }
    // With the count at 0, another call visits no microservice and returns true, as when stop()
    // follows a failed start().
    prepared_ = 0;
    // The microservices are let go before the environments that created them.
    instances_.clear();
    environments_.clear();
    return clean;
}

} // namespace korvane::runner
