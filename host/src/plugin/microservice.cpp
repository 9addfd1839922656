/*
 * Supplies the defaults a microservice inherits when it overrides nothing. Lookups find nothing,
 * handles carry an error, life-cycle steps do nothing, and loadConfig() passes each setting to the
 * fallback, which accepts a few common names and refuses the rest.
 */
#include <korvane/config/unknown_parameter_error.hpp>
#include <korvane/process/microservice.hpp>

namespace korvane::process {

void Microservice::FallbackConfigHandler::operator()(
    const utils::json::decoder::Name& name, const utils::json::decoder::Value& value) const {
    // The first walk over the model has already used the provider and class, so the text is read
    // here and dropped.
    if (name == "provider" || name == "class" || name == "description")
        value.asString<std::string_view>();
    else
        config::throwUnknownParameterError(name);
}

Microservice::~Microservice() = default;

std::shared_ptr<Microservice> Microservice::createSubservice(std::string_view) {
    return nullptr;
}

const model::Attribute* Microservice::resolveAttribute(std::string_view) const {
    return nullptr;
}

Microservice::Task Microservice::resolveTask(std::string_view) const {
    return {};
}

bool Microservice::resolveEvent(std::string_view, EventHandler) {
    return false;
}

data::ReadHandle Microservice::readHandle(const model::Attribute&) const {
    return data::ReadHandle(data::Error::unknownAttribute);
}

data::WriteHandle Microservice::writeHandle(const model::Attribute&) {
    return data::WriteHandle(data::Error::unknownAttribute);
}

// An override handles its own names and can pass the others to fallback, so that misspelt settings
// are still refused.
void Microservice::loadConfig(utils::json::decoder::Object& config, config::Resolver&,
                              const FallbackConfigHandler& fallback) {
    for (auto& member : config)
        fallback(member.name, member.value);
}

void Microservice::realize() {}

void Microservice::postRealize() {}

void Microservice::prepare() {}

void Microservice::postPrepare() {}

void Microservice::preCleanup() {}

void Microservice::cleanup() {}

} // namespace korvane::process
