#pragma once

#include <korvane/data/variant.hpp>

#include <cstdint>
#include <system_error>

namespace korvane::data {

// What read and write handles act on: an object with numbered attribute slots. The model's
// elements implement it; handles refer to it through weak pointers, so a handle outliving its
// element reports Error::elementGone.
class HandleTarget {
public:
    virtual std::error_code readSlot(std::uint32_t slot, Variant& out) const = 0;
    virtual std::error_code writeSlot(std::uint32_t slot, const Variant& value) = 0;

protected:
    ~HandleTarget() = default;
};

} // namespace korvane::data
