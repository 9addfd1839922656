/*
 * Defines the built-in attributes; constinit guarantees they exist before dynamic initialisation.
 */
#include <korvane/model/attribute.hpp>

namespace korvane::model {

constinit const Attribute Attribute::kValue{"value"};
constinit const Attribute Attribute::kQuality{"quality"};

} // namespace korvane::model
