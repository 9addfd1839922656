/*
 * Both overloads raise the same message; the one taking a decoder name adds its place in the
 * document, which plain text lacks.
 */
#include <korvane/config/unknown_parameter_error.hpp>

#include <stdexcept>
#include <string>

namespace korvane::config {

namespace {

std::runtime_error unknownParameter(std::string_view name) {
    return std::runtime_error("unknown parameter \"" + std::string(name) + "\"");
}

} // namespace

void throwUnknownParameterError(const utils::json::decoder::Name& name) {
    utils::json::decoder::throwWithLocation(name.location(), unknownParameter(name));
}

void throwUnknownParameterError(std::string_view name) {
    throw unknownParameter(name);
}

} // namespace korvane::config
