#pragma once

#include <korvane/plugin/shared_factory.hpp>
#include <korvane/process/microservice.hpp>
#include <korvane/process/microservice_class.hpp>
#include <korvane/process/registries.hpp>
#include <korvane/process/service_provider.hpp>
#include <korvane/utils/core/uuid.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace korvane::plugins::webService {

// The service provider "WebService": it offers the one microservice class "Server".
class ServiceProvider : public korvane::process::ServiceProvider {
public:
    static constexpr korvane::utils::core::Uuid kUuid{"367774a9-8ab2-4db1-bdf7-5b547a653288"};

    // Creates the Servers of a running host.
    class Environment : public korvane::process::ServiceProvider::Environment {
    public:
        // A new Server with its defaults; the class is recognised by the identity of the
        // plug-in's static Server::Class object, not by its name.
        std::shared_ptr<korvane::process::Microservice> createMicroservice(
            const korvane::process::MicroserviceClass& microserviceClass,
            korvane::plugin::SharedFactory<korvane::process::Microservice>& factory) override;
    };

    std::string_view name() const override { return "WebService"; }
    korvane::utils::core::Uuid uuid() const override { return kUuid; }
    void
    registerMicroserviceClasses(korvane::process::MicroserviceClassRegistry& registry) override;
    // Starts the platform's sockets for the Servers to come.
    std::unique_ptr<korvane::process::ServiceProvider::Environment> createEnvironment() override;
};

} // namespace korvane::plugins::webService
