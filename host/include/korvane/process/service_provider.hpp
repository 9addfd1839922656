#pragma once

#include <korvane/plugin/shared_factory.hpp>
#include <korvane/process/microservice.hpp>
#include <korvane/process/microservice_class.hpp>
#include <korvane/utils/core/uuid.hpp>
#include <korvane/utils/tools/unique.hpp>

#include <memory>
#include <string_view>

namespace korvane::process {

class MicroserviceClassRegistry;

// A family of microservice classes that a plug-in offers. The host registers its classes,
// asks it once for an environment, and has the environment create every microservice of its
// classes that the model configures:
//   provider.registerMicroserviceClasses(classes);
//   auto environment = provider.createEnvironment();
//   auto service = environment->createMicroservice(*classes.find("Server"), factory);
class ServiceProvider : private utils::tools::DisableCopy {
public:
    class Environment : private utils::tools::DisableCopy {
    public:
        Environment() = default;
        virtual ~Environment() = default;

        // A new microservice of the class; throws for a class the provider does not offer.
        virtual std::shared_ptr<Microservice>
        createMicroservice(const MicroserviceClass& microserviceClass,
                           plugin::SharedFactory<Microservice>& factory) = 0;
    };

    ServiceProvider() = default;
    virtual ~ServiceProvider() = default;

    virtual std::string_view name() const = 0;
    virtual utils::core::Uuid uuid() const = 0;
    virtual void registerMicroserviceClasses(MicroserviceClassRegistry& registry) = 0;
    virtual std::unique_ptr<Environment> createEnvironment() = 0;
};

} // namespace korvane::process
