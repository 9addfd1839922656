#pragma once

#include <korvane/data/handle_target.hpp>
#include <korvane/data/quality.hpp>
#include <korvane/data/read_handle.hpp>
#include <korvane/data/variant.hpp>
#include <korvane/data/write_handle.hpp>
#include <korvane/model/attribute.hpp>
#include <korvane/model/simulation.hpp>
#include <korvane/utils/tools/unique.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::model {

// The types an element's value can have.
enum class ValueType {
    boolean,
    int32,
    int64,
    uint64,
    float32,
    float64,
    string,
    u8string,
    u16string,
    u32string,
    wstring,
    time,
    uuid,
    quality,
};

// The type a model-file type name ("double", "int64", ...) stands for, or nothing.
std::optional<ValueType> parseValueType(std::string_view name) noexcept;

// Whether handles may read and write an element's value.
enum class Access { read, write, readWrite };

// How every write of an element's value fails, to exercise error paths: not at all, as an
// element that has gone, or with a host input/output error.
enum class WriteFailure { none, gone, io };

// Converts a value to a type the way a write does: numbers to numbers within range, texts to
// strings, times, UUIDs and qualities. Returns Error::wrongType, outOfRange or invalidText
// when the value does not fit; out is then unchanged.
std::error_code convertValue(ValueType type, const data::Variant& value, data::Variant& out);

// A model element: a typed value with a quality and read-only extra attributes, read and
// written through handles from any number of threads.
//   auto element = GenericElement::create("boiler.temperature", {.type = ValueType::float64});
//   data::ReadHandle value = element->attributeReadHandle("value");
class GenericElement final : public data::HandleTarget,
                             public std::enable_shared_from_this<GenericElement>,
                             private utils::tools::Unique {
public:
    struct Settings {
        ValueType type = ValueType::float64;
        // Initial value in any form a write accepts; empty gives the type's zero (empty text,
        // nil UUID, the epoch, good quality).
        data::Variant value{};
        data::Quality quality = data::Quality::good;
        Access access = Access::readWrite;
        // Extra attributes by name; neither "value" nor "quality".
        std::map<std::string, data::Variant, std::less<>> attributes{};
        // Attributes whose reads fail with Error::ioError.
        std::set<std::string, std::less<>> failReads{};
        WriteFailure failWrites = WriteFailure::none;
        // How the value changes on its own, for an element of a number type; see simulate().
        std::optional<Simulation> simulation{};
    };

    // Throws std::system_error with the conversion's error when the initial value does not
    // fit the type, and std::invalid_argument for a reserved extra attribute name, a failing
    // read of an attribute the element does not have, or a simulation of a value that is no
    // number.
    static std::shared_ptr<GenericElement> create(std::string primaryKey, Settings settings);

    std::string_view primaryKey() const noexcept { return primaryKey_; }
    ValueType type() const noexcept { return type_; }

    // Error::unknownAttribute when there is no such attribute; Error::notSupported for the
    // value of an element that cannot be read.
    data::ReadHandle attributeReadHandle(std::string_view name) const;
    // Only the value can be written: Error::notSupported for other attributes and for the value
    // of a read-only element; Error::unknownAttribute for a name the element does not have.
    data::WriteHandle attributeWriteHandle(const Attribute& role);

    // Whether the element's value changes on its own.
    bool simulated() const noexcept { return simulation_.has_value(); }
    // Sets the value and quality of a simulated element to what its simulation gives `seconds`
    // after it started (integers rounded; a value the type cannot hold leaves it as it was); a
    // write in between lasts until the next call. The runner calls it from a thread of its own.
    void simulate(double seconds);

    std::error_code readSlot(std::uint32_t slot, data::Variant& out) const override;
    std::error_code writeSlot(std::uint32_t slot, const data::Variant& value) override;

    // Only create() can name the key; the constructor is public for std::make_shared.
    class Private {
        friend class GenericElement;
        explicit Private() = default;
    };
    GenericElement(Private, std::string primaryKey, Settings settings);

private:
    // Slot 0 is the value, slot 1 the quality, then the extra attributes by name.
    static constexpr std::uint32_t kValueSlot = 0;
    static constexpr std::uint32_t kQualitySlot = 1;
    static constexpr std::uint32_t kFirstExtraSlot = 2;

    std::optional<std::uint32_t> slotOf(std::string_view name) const noexcept;

    const std::string primaryKey_;
    const ValueType type_;
    const Access access_;
    const WriteFailure failWrites_;
    const std::vector<std::pair<std::string, data::Variant>> extraAttributes_;
    // One flag per slot.
    const std::vector<bool> failReads_;
    const std::optional<Simulation> simulation_;
    // What a simulation moves about: the initial value and quality.
    const double simulationBase_;
    const data::Quality baseQuality_;

    mutable std::mutex mutex_;
    data::Variant value_;
    data::Quality quality_;
};

} // namespace korvane::model
