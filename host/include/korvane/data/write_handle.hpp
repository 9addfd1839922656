#pragma once

#include <korvane/data/error.hpp>
#include <korvane/data/handle_target.hpp>
#include <korvane/data/variant.hpp>

#include <cstdint>
#include <memory>
#include <system_error>

namespace korvane::data {

// Writes one attribute of one element; safe to use from many threads at once. The element
// converts the value to its own type and refuses it with Error::wrongType, outOfRange or
// invalidText when it does not fit.
//   WriteHandle handle = element.attributeWriteHandle(model::Attribute::kValue);
//   if (std::error_code error = handle.write(Variant{std::int64_t{70}})) ...
// A default-constructed handle is bound to nothing and behaves as one whose element has gone.
class WriteHandle {
public:
    using Error = data::Error;

    WriteHandle() noexcept = default;
    // A handle that could not be bound, for the given reason.
    explicit WriteHandle(Error state) noexcept : state_(state) {}
    WriteHandle(std::weak_ptr<HandleTarget> target, std::uint32_t slot) noexcept
        : target_(std::move(target)), slot_(slot), state_(Error::success) {}

    // The state of the binding: success for a bound handle, otherwise why it is not bound.
    bool operator==(Error state) const noexcept { return state_ == state; }

    std::error_code write(const Variant& value) const;

private:
    std::weak_ptr<HandleTarget> target_;
    std::uint32_t slot_ = 0;
    Error state_ = Error::elementGone;
};

} // namespace korvane::data
