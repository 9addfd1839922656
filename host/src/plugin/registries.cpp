/*
 * Keeps service providers and microservice classes by name, in order of registration. Both
 * registries store references, so the registered objects must outlive them, and both refuse a
 * second object of the same name.
 */
#include <korvane/process/registries.hpp>

#include <stdexcept>
#include <string>

namespace korvane::process {

namespace {

// Returns the address of the registered object, not of a list entry, so the pointer stays valid
// when the list grows.
template <class T>
T* findByName(const std::vector<std::reference_wrapper<T>>& list, std::string_view name) noexcept {
    for (T& item : list)
        if (item.name() == name)
            return &item;
    return nullptr;
}

} // namespace

void ServiceProviderRegistry::add(ServiceProvider& provider) {
    // Checked before the insertion, so a refused duplicate leaves the registry unchanged.
    if (find(provider.name()))
        throw std::runtime_error("service provider \"" + std::string(provider.name()) +
                                 "\" is registered twice");
    providers_.push_back(provider);
}

ServiceProvider* ServiceProviderRegistry::find(std::string_view name) const noexcept {
    return findByName(providers_, name);
}

void MicroserviceClassRegistry::add(MicroserviceClass& microserviceClass) {
    if (find(microserviceClass.name()))
        throw std::runtime_error("microservice class \"" + std::string(microserviceClass.name()) +
                                 "\" is registered twice");
    classes_.push_back(microserviceClass);
}

MicroserviceClass* MicroserviceClassRegistry::find(std::string_view name) const noexcept {
    return findByName(classes_, name);
}

} // namespace korvane::process
