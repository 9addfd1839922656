// The frame of a test plug-in: one service provider offering one microservice class, whose
// microservices are of type `Service`. Used as the plug-in's one static object:
//   SingleClassPlugin<Recorder> plugin({.provider = "Probe",
//                                       .providerUuid = "00000000-0000-4000-8000-000000000002",
//                                       .serviceClass = "Recorder",
//                                       .serviceClassUuid = "00000000-0000-4000-8000-000000000001",
//                                       .wrongClass = "not a probe class"});
#pragma once

#include "platform/LibraryPin.hpp"

#include <korvane/plugin/plugin.hpp>
#include <korvane/process/microservice.hpp>
#include <korvane/process/registries.hpp>
#include <korvane/process/service_provider.hpp>

#include <memory>
#include <stdexcept>
#include <string_view>

namespace korvane::test {

// The views do not own their text, and the plug-in keeps copies of the views for its whole life,
// so the text must live at least as long; string literals do.
struct SingleClassNames {
    std::string_view provider;
    std::string_view providerUuid;
    std::string_view serviceClass;
    std::string_view serviceClassUuid;
    const char* wrongClass; // the error when asked for a microservice of another class
};

template <class Service> class SingleClassPlugin : plugin::Plugin {
public:
    explicit SingleClassPlugin(const SingleClassNames& names) : provider_(names) {
        plugins::webService::keepLibraryLoaded();
    }

private:
    class ServiceClass : public process::MicroserviceClass {
    public:
        explicit ServiceClass(const SingleClassNames& names) : names_(names) {}
        std::string_view name() const override { return names_.serviceClass; }
        utils::core::Uuid uuid() const override {
            return utils::core::Uuid(names_.serviceClassUuid);
        }

    private:
        const SingleClassNames names_;
    };

    class Provider : public process::ServiceProvider {
    public:
        explicit Provider(const SingleClassNames& names) : names_(names), serviceClass_(names) {}

        class Environment : public process::ServiceProvider::Environment {
        public:
            // Keeps a reference to the provider, so an environment must not be used after the
            // plug-in object is gone.
            explicit Environment(const Provider& provider) : provider_(provider) {}
            std::shared_ptr<process::Microservice>
            createMicroservice(const process::MicroserviceClass& microserviceClass,
                               plugin::SharedFactory<process::Microservice>& factory) override {
                // Classes are compared by address, not by name or UUID. Another class object with
                // the same UUID is refused, so the caller has to pass the very object that
                // registerMicroserviceClasses() added.
                if (&microserviceClass != &provider_.serviceClass_)
                    throw std::runtime_error(provider_.names_.wrongClass);
                // No arguments are passed on, so Service has to be constructible through the
                // factory without any.
                return factory.make<Service>();
            }

        private:
            const Provider& provider_;
        };

        std::string_view name() const override { return names_.provider; }
        // The text is turned into a Uuid on each call, not when the plug-in is constructed.
        utils::core::Uuid uuid() const override { return utils::core::Uuid(names_.providerUuid); }
        void registerMicroserviceClasses(process::MicroserviceClassRegistry& registry) override {
            registry.add(serviceClass_);
        }
        std::unique_ptr<process::ServiceProvider::Environment> createEnvironment() override {
            return std::make_unique<Environment>(*this);
        }

    private:
        const SingleClassNames names_;
        ServiceClass serviceClass_;
    };

    void registerServiceProviders(process::ServiceProviderRegistry& registry) override {
        registry.add(provider_);
    }

    Provider provider_;
};

} // namespace korvane::test
