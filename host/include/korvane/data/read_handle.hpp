#pragma once

#include <korvane/data/error.hpp>
#include <korvane/data/handle_target.hpp>
#include <korvane/data/variant.hpp>

#include <cstdint>
#include <memory>
#include <system_error>

namespace korvane::data {

// Reads one attribute of one element; safe to use from many threads at once.
//   ReadHandle handle = element.attributeReadHandle("value");
//   if (handle == ReadHandle::Error::unknownAttribute) ...
//   Variant value;
//   if (std::error_code error = handle.read(value)) ...
// A default-constructed handle is bound to nothing and behaves as one whose element has gone.
class ReadHandle {
public:
    using Error = data::Error;

    ReadHandle() noexcept = default;
    // A handle that could not be bound, for the given reason.
    explicit ReadHandle(Error state) noexcept : state_(state) {}
    ReadHandle(std::weak_ptr<const HandleTarget> target, std::uint32_t slot) noexcept
        : target_(std::move(target)), slot_(slot), state_(Error::success) {}

    // The state of the binding: success for a bound handle, otherwise why it is not bound.
    bool operator==(Error state) const noexcept { return state_ == state; }

    std::error_code read(Variant& out) const;

private:
    std::weak_ptr<const HandleTarget> target_;
    std::uint32_t slot_ = 0;
    Error state_ = Error::elementGone;
};

} // namespace korvane::data
