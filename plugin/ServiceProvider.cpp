/*
 * Offers the static serverClass object to the host and creates a Server when asked for that class.
 * createMicroservice compares addresses, so a different class object is refused even if its name
 * is the same.
 */
#include "plugin/ServiceProvider.hpp"

#include "server/Server.hpp"

#include <korvane/utils/network/sockets.hpp>

#include <stdexcept>
#include <string>

namespace korvane::plugins::webService {

std::shared_ptr<korvane::process::Microservice> ServiceProvider::Environment::createMicroservice(
    const korvane::process::MicroserviceClass& microserviceClass,
    korvane::plugin::SharedFactory<korvane::process::Microservice>& factory) {
    if (&microserviceClass != &serverClass)
        throw std::runtime_error("WebServer does not support microservices of type \"" +
                                 std::string(microserviceClass.name()) + "\"");
    return factory.make<Server>();
}

void ServiceProvider::registerMicroserviceClasses(
    korvane::process::MicroserviceClassRegistry& registry) {
    registry.add(serverClass);
}

std::unique_ptr<korvane::process::ServiceProvider::Environment>
ServiceProvider::createEnvironment() {
    auto environment = std::make_unique<Environment>();
    // Runs before the environment is returned, so the sockets are started before
    // createMicroservice can be called on it.
    korvane::utils::network::initWindowsSockets();
    return environment;
}

} // namespace korvane::plugins::webService
