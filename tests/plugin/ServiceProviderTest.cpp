/*
 * Exercises the web service's provider directly, without the loader: how it identifies itself,
 * what it registers, and which class object its environments accept. Each test builds its own
 * provider; servers come from an environment made by createEnvironment, which takes the class by
 * reference and returns a base pointer. No server is configured or started here, so the checks see
 * the defaults.
 */
#include "plugin/ServiceProvider.hpp"
#include "server/Server.hpp"

#include <korvane/model/attribute.hpp>
#include <korvane/process/registries.hpp>
#include <korvane/utils/network/sockets.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using korvane::plugins::webService::Server;
using korvane::plugins::webService::serverClass;
using korvane::plugins::webService::ServiceProvider;
using korvane::utils::core::Uuid;

// Another provider's class that happens to have the same name.
class ForeignServerClass : public korvane::process::MicroserviceClass {
public:
    std::string_view name() const override { return "Server"; }
    // The UUID equals that of serverClass as well, so neither name nor UUID tells the two apart;
    // only the object itself differs.
    Uuid uuid() const override { return Uuid("4614fb83-1c3e-4c66-89b0-ac06c9b062d8"); }
};

TEST(ServiceProvider, IdentifiesItselfAndItsClass) {
    ServiceProvider provider;
    EXPECT_EQ(provider.name(), "WebService");
    EXPECT_EQ(provider.uuid().toString(), "367774a9-8ab2-4db1-bdf7-5b547a653288");
    EXPECT_EQ(serverClass.name(), "Server");
    EXPECT_EQ(serverClass.uuid().toString(), "4614fb83-1c3e-4c66-89b0-ac06c9b062d8");

    korvane::process::MicroserviceClassRegistry classes;
    provider.registerMicroserviceClasses(classes);
    // Compares addresses: the registry must hand out the very object serverClass, not an equal
    // one.
    EXPECT_EQ(classes.find("Server"), &serverClass);
}

TEST(ServiceProvider, EachEnvironmentStartsSockets) {
    ServiceProvider provider;
    // Read first because the count covers the whole process and other tests create environments
    // too; only the difference is certain.
    const auto before = korvane::utils::network::initWindowsSocketsCount();
    auto first = provider.createEnvironment();
    auto second = provider.createEnvironment();
    EXPECT_NE(first, second);
    EXPECT_EQ(korvane::utils::network::initWindowsSocketsCount(), before + 2);
}

TEST(ServiceProvider, EnvironmentCreatesServersWithTheirDefaults) {
    ServiceProvider provider;
    korvane::plugin::SharedFactory<korvane::process::Microservice> factory;
    auto created = provider.createEnvironment()->createMicroservice(serverClass, factory);
    auto server = std::dynamic_pointer_cast<Server>(created);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->configuration().readAttributes,
              (std::vector<std::string>{std::string(korvane::model::Attribute::kValue.name()),
                                        std::string(korvane::model::Attribute::kQuality.name())}));
    // Port 0 means not configured yet; loadConfig refuses it as a configured number.
    EXPECT_EQ(server->portNumber(), 0);
    EXPECT_EQ(server->configuration().authenticationProvider, nullptr);
    EXPECT_TRUE(server->serverCertificate().empty());
    EXPECT_TRUE(server->configuration().endpoints.empty());
    EXPECT_TRUE(server->configuration().endpointDirectories.empty());
    EXPECT_FALSE(server->running());
}

TEST(ServiceProvider, EnvironmentRecognisesTheServerClassByIdentityNotByName) {
    ServiceProvider provider;
    korvane::plugin::SharedFactory<korvane::process::Microservice> factory;
    ForeignServerClass foreign;
    try {
        provider.createEnvironment()->createMicroservice(foreign, factory);
        // Reached only if nothing was thrown; without it, accepting the foreign class would go
        // unnoticed.
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "WebServer does not support microservices of type \"Server\"");
    }
}

} // namespace
