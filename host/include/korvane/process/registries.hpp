#pragma once

#include <korvane/process/microservice_class.hpp>
#include <korvane/process/service_provider.hpp>

#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace korvane::process {

// The service providers of all loaded plug-ins. Providers are added by reference; their
// plug-ins keep them. A second provider of the same name is refused (std::runtime_error).
class ServiceProviderRegistry {
public:
    void add(ServiceProvider& provider);
    // The provider of that name, or null.
    ServiceProvider* find(std::string_view name) const noexcept;
    std::span<const std::reference_wrapper<ServiceProvider>> providers() const noexcept {
        return providers_;
    }

private:
    std::vector<std::reference_wrapper<ServiceProvider>> providers_;
};

// The microservice classes of one service provider, added by reference. A second class of
// the same name is refused (std::runtime_error).
class MicroserviceClassRegistry {
public:
    void add(MicroserviceClass& microserviceClass);
    // The class of that name, or null.
    MicroserviceClass* find(std::string_view name) const noexcept;

private:
    std::vector<std::reference_wrapper<MicroserviceClass>> classes_;
};

} // namespace korvane::process
