/*
 * Turns the JSON model into elements and microservice declarations. readModel walks the document
 * once, in document order, and hands each entry to readElement or readMicroservice, which build on
 * the small readers for scalars, named choices and numbers. Elements go to the resolver as they
 * are read, so an error later in the walk leaves the earlier ones registered. The checks made here
 * throw with the location of the value, name or object at fault.
 */
#include "model_reader.hpp"

#include <korvane/config/unknown_parameter_error.hpp>
#include <korvane/data/quality.hpp>
#include <korvane/utils/numeric/parse_number.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

namespace korvane::runner {

namespace {

namespace decoder = utils::json::decoder;
using Type = decoder::Value::Type;

[[noreturn]] void fail(const decoder::Location& location, const std::string& message) {
    decoder::throwWithLocation(location, std::runtime_error(message));
}

// Any parse failure is reported as the value's range error, whatever the error code was.
template <class T> T parseNumber(const decoder::Value& value, std::string_view text) {
    T result{};
    if (utils::numeric::parseNumber(text, result) != std::errc{})
        value.throwRangeError();
    return result;
}

// A JSON scalar as the value a write would carry: a text, a Boolean, an integer (signed when
// negative) or another number.
data::Variant readScalar(const decoder::Value& value, std::string_view what) {
    // Null, arrays and objects end in the default branch, so a returned variant always holds
    // something.
    switch (value.getType()) {
    case Type::string:
        return value.asString();
    case Type::boolean:
        return value.asBoolean();
    case Type::number: {
        const std::string_view text = value.parseNumberString();
        // The spelling picks the type, not the size: 5 becomes std::uint64_t, -5 becomes
        // std::int64_t, and 5.0 or 5e0 becomes double. An integer that does not parse into its
        // 64-bit type is an error; it is not tried again as a double.
        if (text.find_first_of(".eE") != std::string_view::npos)
            return parseNumber<double>(value, text);
        if (text.starts_with('-'))
            return parseNumber<std::int64_t>(value, text);
        return parseNumber<std::uint64_t>(value, text);
    }
    default:
        fail(value.location(), std::string(what) + " must be a string, Boolean or number");
    }
}

template <class T>
T readChoice(const decoder::Value& value, std::optional<T> (*parse)(std::string_view) noexcept,
             std::string_view what) {
    const auto text = value.asString<std::string_view>();
    const std::optional<T> choice = parse(text);
    // The parse functions are noexcept and know no location, so an unknown word comes back as an
    // empty optional and becomes a located error here.
    if (!choice)
        fail(value.location(), "unknown " + std::string(what) + " \"" + std::string(text) + "\"");
    return *choice;
}

std::optional<model::Access> parseAccess(std::string_view text) noexcept {
    // The match is exact, including case: "readwrite" is unknown.
    if (text == "read")
        return model::Access::read;
    if (text == "write")
        return model::Access::write;
    if (text == "readWrite")
        return model::Access::readWrite;
    return std::nullopt;
}

std::optional<model::WriteFailure> parseWriteFailure(std::string_view text) noexcept {
    if (text == "gone")
        return model::WriteFailure::gone;
    if (text == "io")
        return model::WriteFailure::io;
    return std::nullopt;
}

// A number of a simulation, at least `least` (above it unless `orEqual`).
double readSimulationNumber(const decoder::Value& value, double least, bool orEqual,
                            const char* message) {
    // A value of another type and a number out of bounds both drop to the same fail, so the
    // message has to describe the type and the bound together. With `least` 0, the number 0 is
    // refused for "period" but accepted for "badFor", which passes `orEqual`.
    if (value.getType() == Type::number) {
        double number = 0;
        if (utils::numeric::parseNumber(value.parseNumberString(), number) == std::errc{} &&
            std::isfinite(number) && (number > least || (orEqual && number == least)))
            return number;
    }
    fail(value.location(), message);
}

// "simulate": {"kind": …, "period": …, "amplitude": …, "badEvery": …, "badFor": …}.
model::Simulation readSimulation(const decoder::Value& value) {
    if (value.getType() != Type::object)
        fail(value.location(), "a simulation must be an object with \"kind\"");
    model::Simulation simulation;
    // Tracks whether "kind" was seen, because simulation.kind by itself cannot tell a default from
    // a choice.
    bool kind = false;
    for (auto& [name, member] : value.asObject()) {
        if (name == "kind") {
            simulation.kind = readChoice(member, model::parseSimulationKind, "simulation kind");
            kind = true;
        } else if (name == "period") {
            simulation.period = readSimulationNumber(
                member, 0, false, "\"period\" of a simulation must be a number of seconds above 0");
        } else if (name == "amplitude") {
            // A lower bound of minus infinity admits every finite number, negative ones included;
            // the std::isfinite check still applies.
            simulation.amplitude =
                readSimulationNumber(member, -std::numeric_limits<double>::infinity(), false,
                                     "\"amplitude\" of a simulation must be a number");
        } else if (name == "badEvery") {
            simulation.badEvery =
                readSimulationNumber(member, 0, false,
                                     "\"badEvery\" of a simulation must be a number of seconds "
                                     "above 0");
        } else if (name == "badFor") {
            simulation.badFor = readSimulationNumber(
                member, 0, true, "\"badFor\" of a simulation must be a number of seconds from 0");
        } else {
            config::throwUnknownParameterError(name);
        }
    }
    if (!kind)
        fail(value.location(), "a simulation must be an object with \"kind\"");
    // Compared after the loop because the members may come in either order. If one is absent, its
    // default takes part. Equal values pass: 10 and 10 are accepted, 11 against 10 is refused.
    if (simulation.badFor > simulation.badEvery)
        fail(value.location(), "\"badFor\" of a simulation must not be longer than its "
                               "\"badEvery\"");
    return simulation;
}

std::shared_ptr<model::GenericElement> readElement(const decoder::Member& member) {
    const std::string primaryKey = member.name.str();
    const decoder::Object object = member.value.asObject();
    model::GenericElement::Settings settings;
    bool typed = false;
    // Set only when "value" is present. The std::system_error handler below relies on it, and
    // create raises that error only for a value that was given.
    decoder::Location valueLocation;
    for (auto& [name, value] : object) {
        if (name == "type") {
            settings.type = readChoice(value, model::parseValueType, "element type");
            typed = true;
        } else if (name == "value") {
            settings.value = readScalar(value, "the value of an element");
            valueLocation = value.location();
        } else if (name == "quality") {
            settings.quality = readChoice(value, data::parseQuality, "quality");
        } else if (name == "access") {
            settings.access = readChoice(value, parseAccess, "access");
        } else if (name == "attributes") {
            // If a name occurs again, the later value replaces the earlier one.
            for (auto& attribute : value.asObject())
                settings.attributes.insert_or_assign(attribute.name.str(),
                                                     readScalar(attribute.value, "an attribute"));
        } else if (name == "failReads") {
            // The names are only collected here, since "attributes" may follow later in the
            // object; create checks them once everything is known.
            for (auto& attribute : value.asArray())
                settings.failReads.insert(attribute.asString());
        } else if (name == "failWrites") {
            settings.failWrites = readChoice(value, parseWriteFailure, "write failure");
        } else if (name == "simulate") {
            settings.simulation = readSimulation(value);
        } else {
            config::throwUnknownParameterError(name);
        }
    }
    if (!typed)
        fail(object.location(), "missing type of element \"" + primaryKey + "\"");
    // create checks the settings against each other, and the exception type decides the place
    // reported. A value that does not convert to the element's type points at "value"; a reserved
    // attribute name, an unknown name in "failReads" or a simulation on a type that is no number
    // points at the whole element.
    try {
        return model::GenericElement::create(primaryKey, std::move(settings));
    } catch (const std::system_error& error) {
        fail(valueLocation, error.what());
    } catch (const std::invalid_argument& error) {
        fail(object.location(), error.what());
    }
}

MicroserviceDeclaration readMicroservice(const decoder::Member& member) {
    MicroserviceDeclaration declaration{.name = member.name.str(),
                                        .location = member.name.location()};
    const decoder::Object object = member.value.asObject();
    // Other members are passed over without an error, unlike in readElement, because they belong
    // to the microservice itself.
    for (auto& [name, value] : object) {
        if (name == "provider") {
            declaration.provider = value.asString();
            declaration.providerLocation = value.location();
        } else if (name == "class") {
            declaration.className = value.asString();
            declaration.classLocation = value.location();
        }
    }
    // Presence is judged by the location, not the text, so an empty provider name counts as given
    // and is only refused when the provider is looked up.
    if (!declaration.providerLocation)
        fail(object.location(), "missing provider of microservice \"" + declaration.name + "\"");
    if (!declaration.classLocation)
        fail(object.location(), "missing class of microservice \"" + declaration.name + "\"");
    return declaration;
}

} // namespace

Model readModel(decoder::Document& document, config::Resolver& resolver) {
    Model model;
    std::set<std::string, std::less<>> names;
    for (auto& [section, content] : document.readAsObject()) {
        if (section == "elements") {
            for (auto& member : content.asObject()) {
                // Kept for the handler below, which places a refusal by the resolver at the
                // element's name.
                const decoder::Location location = member.name.location();
                auto element = readElement(member);
                try {
                    // `element` is passed without a move because model.elements still needs it
                    // below.
                    resolver.addShared(std::string(element->primaryKey()), element);
                } catch (const std::invalid_argument& error) {
                    fail(location, error.what());
                }
                model.elements.push_back(std::move(element));
            }
        } else if (section == "microservices") {
            for (auto& member : content.asObject()) {
                // Checked before the body is read, so a duplicate is reported even when its own
                // settings are faulty.
                if (!names.insert(member.name.str()).second)
                    fail(member.name.location(),
                         "duplicate microservice \"" + member.name.str() + "\"");
                // The order must stay that of the file: Runner::configure later pairs
                // microservices with their objects by position.
                model.microservices.push_back(readMicroservice(member));
            }
        } else {
            config::throwUnknownParameterError(section);
        }
    }
    document.finish();
    return model;
}

} // namespace korvane::runner
