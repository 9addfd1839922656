/*
 * Connects the data error codes to std::error_code, so that they can be returned, compared and
 * printed like any standard error. make_error_code pairs the number with the one category object,
 * whose message() turns it back into text.
 */
#include <korvane/data/error.hpp>

#include <string>

namespace korvane::data {

namespace {

class Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "korvane.data"; }

    std::string message(int value) const override {
        switch (static_cast<Error>(value)) {
        case Error::success:
            return "success";
        case Error::ioError:
            return "the host could not access the element";
        case Error::unknownAttribute:
            return "the element has no attribute of that name";
        case Error::notSupported:
            return "the operation is not supported by this attribute";
        case Error::wrongType:
            return "the value has the wrong type for this element";
        case Error::outOfRange:
            return "the value is out of range for this element";
        case Error::invalidText:
            return "the text is not a valid value for this element";
        case Error::elementGone:
            return "the element no longer exists";
        }
        // Reached when the integer matches none of the cases, which an error_code allows because
        // it stores a plain int.
        return "unknown data error " + std::to_string(value);
    }
};

} // namespace

const std::error_category& errorCategory() noexcept {
    // Error categories compare by address, so every code must refer to this single instance.
    static const Category category;
    return category;
}

std::error_code make_error_code(Error error) noexcept {
    return {static_cast<int>(error), errorCategory()};
}

} // namespace korvane::data
