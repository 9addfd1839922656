#pragma once

#include <korvane/config/resolver.hpp>
#include <korvane/model/generic_element.hpp>
#include <korvane/utils/json/decoder.hpp>

#include <memory>
#include <string>
#include <vector>

namespace korvane::runner {

// A microservice as the model file declares it, before it exists.
struct MicroserviceDeclaration {
    std::string name{};
    utils::json::decoder::Location location{};
    std::string provider{};
    utils::json::decoder::Location providerLocation{};
    std::string className{};
    utils::json::decoder::Location classLocation{};
};

// What the first walk over the model file yields: the elements, already known to the
// resolver, and the microservices to create, in document order.
struct Model {
    std::vector<std::shared_ptr<model::GenericElement>> elements;
    std::vector<MicroserviceDeclaration> microservices;
};

// Reads the model file's "elements" and the provider and class of each microservice; the
// microservices' own settings are left for their loadConfig. Errors are located in the file.
Model readModel(utils::json::decoder::Document& document, config::Resolver& resolver);

} // namespace korvane::runner
