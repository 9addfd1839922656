#pragma once

#include <system_error>

namespace korvane::data {

// Outcomes of binding and using attribute handles.
enum class Error {
    success = 0,
    // The host could not carry out the read or write.
    ioError = 1,
    // The element has no attribute of that name.
    unknownAttribute = 2,
    // The attribute exists but cannot be read (or written) through a handle.
    notSupported = 3,
    // Written values refused: the wrong kind of value, a value outside the element's range,
    // a text that does not parse as the element's type.
    wrongType = 4,
    outOfRange = 5,
    invalidText = 6,
    // The element no longer exists.
    elementGone = 7,
};

const std::error_category& errorCategory() noexcept;

std::error_code make_error_code(Error error) noexcept;

} // namespace korvane::data

template <> struct std::is_error_code_enum<korvane::data::Error> : std::true_type {};
