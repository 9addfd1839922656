#pragma once

#include <string_view>

namespace korvane::model {

// The role of an attribute of an element, known by its name.
//   ReadHandle handle = element.attributeReadHandle(Attribute::kQuality.name());
class Attribute {
public:
    constexpr explicit Attribute(std::string_view name) noexcept : name_(name) {}

    constexpr std::string_view name() const noexcept { return name_; }

    // The element's value ("value") and the trust in it ("quality").
    static const Attribute kValue;
    static const Attribute kQuality;

private:
    std::string_view name_;
};

} // namespace korvane::model
