/*
 * Keeps an element's value and quality in memory and serves them through numbered slots. create
 * checks and completes the settings before the object exists. The handle methods turn an attribute
 * name into a slot number, which readSlot and writeSlot later work from, while simulate replaces
 * value and quality directly. mutex_ guards those two; the other members are read without it
 * because nothing here changes them after construction.
 */
#include <korvane/model/generic_element.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

namespace korvane::model {

namespace {

using data::Error;

// The size must match the entries: removing one without lowering 14 would leave a last pair with
// an empty name, which parseValueType would match for an empty text.
constexpr std::array<std::pair<std::string_view, ValueType>, 14> kTypeNames{{
    {"bool", ValueType::boolean},
    {"int32", ValueType::int32},
    {"int64", ValueType::int64},
    {"uint64", ValueType::uint64},
    {"float", ValueType::float32},
    {"double", ValueType::float64},
    {"string", ValueType::string},
    {"u8string", ValueType::u8string},
    {"u16string", ValueType::u16string},
    {"u32string", ValueType::u32string},
    {"wstring", ValueType::wstring},
    {"time", ValueType::time},
    {"uuid", ValueType::uuid},
    {"quality", ValueType::quality},
}};

// Each branch returns the exact C++ type that stands for the value type, because the variant's
// alternative follows from it; a plain 0 for int64 would not name that type.
data::Variant zeroOf(ValueType type) {
    switch (type) {
    case ValueType::boolean:
        return false;
    case ValueType::int32:
        return std::int32_t{0};
    case ValueType::int64:
        return std::int64_t{0};
    case ValueType::uint64:
        return std::uint64_t{0};
    case ValueType::float32:
        return 0.0f;
    case ValueType::float64:
        return 0.0;
    case ValueType::string:
        return std::string();
    case ValueType::u8string:
        return std::u8string();
    case ValueType::u16string:
        return std::u16string();
    case ValueType::u32string:
        return std::u32string();
    case ValueType::wstring:
        return std::wstring();
    case ValueType::time:
        return utils::core::TimePoint{};
    case ValueType::uuid:
        return utils::core::Uuid{};
    case ValueType::quality:
        return data::Quality::good;
    }
    return {};
}

bool isNumberType(ValueType type) {
    return type == ValueType::int32 || type == ValueType::int64 || type == ValueType::uint64 ||
           type == ValueType::float32 || type == ValueType::float64;
}

// A number value as a double; 0 for any other.
double numberOf(const data::Variant& value) {
    return std::visit(
        []<class Value>(const Value& number) -> double {
            // bool is arithmetic in C++, so it is excluded by name; otherwise true would count as
            // 1. 64-bit integers beyond 2^53 may lose precision: 9007199254740993 becomes
            // 9007199254740992.
            if constexpr (std::is_arithmetic_v<Value> && !std::is_same_v<Value, bool>)
                return static_cast<double>(number);
            else
                return 0;
        },
        value);
}

} // namespace

std::optional<ValueType> parseValueType(std::string_view name) noexcept {
    for (const auto& [typeName, type] : kTypeNames)
        if (typeName == name)
            return type;
    return std::nullopt;
}

std::shared_ptr<GenericElement> GenericElement::create(std::string primaryKey, Settings settings) {
    // These two have slots of their own, and slotOf tests their names first, so an extra attribute
    // with the same name could never be reached.
    for (const Attribute* reserved : {&Attribute::kValue, &Attribute::kQuality})
        if (settings.attributes.contains(reserved->name()))
            throw std::invalid_argument("\"" + std::string(reserved->name()) +
                                        "\" cannot be an extra attribute of element \"" +
                                        primaryKey + "\"");
    // Without this check a misspelt name would have no effect, because failingSlots only asks
    // about attributes that exist.
    for (const std::string& name : settings.failReads)
        if (name != Attribute::kValue.name() && name != Attribute::kQuality.name() &&
            !settings.attributes.contains(name))
            throw std::invalid_argument("element \"" + primaryKey + "\" has no attribute \"" +
                                        name + "\" to fail reads of");
    // The simulation adds an offset to the initial number, and numberOf would give 0 for any other
    // type.
    if (settings.simulation && !isNumberType(settings.type))
        throw std::invalid_argument("element \"" + primaryKey +
                                    "\" must have a number type to be simulated");
    // std::monostate means that no value was given. Either branch leaves a value of the element's
    // own type, which simulate and writeSlot preserve by converting before they store.
    if (std::holds_alternative<std::monostate>(settings.value)) {
        settings.value = zeroOf(settings.type);
    } else {
        data::Variant converted;
        if (std::error_code error = convertValue(settings.type, settings.value, converted))
            throw std::system_error(error, "initial value of element \"" + primaryKey + "\"");
        settings.value = std::move(converted);
    }
    // The element must be owned by a shared_ptr, since the handles are made with weak_from_this().
    return std::make_shared<GenericElement>(Private(), std::move(primaryKey), std::move(settings));
}

namespace {

// The order is that of the slots: value, quality, then the extra attributes as extraAttributes_
// holds them. With extras "a" and "b" and only "b" in failReads, the result is false, false,
// false, true. The slot constants and this order have to change together.
std::vector<bool> failingSlots(const GenericElement::Settings& settings) {
    std::vector<bool> slots{settings.failReads.contains(Attribute::kValue.name()),
                            settings.failReads.contains(Attribute::kQuality.name())};
    for (const auto& attribute : settings.attributes)
        slots.push_back(settings.failReads.contains(attribute.first));
    return slots;
}

} // namespace

// numberOf must read settings.value before value_ takes it by move. Members are initialised in the
// order the class declares them, not the order written here, so simulationBase_ has to stay
// declared ahead of value_.
GenericElement::GenericElement(Private, std::string primaryKey, Settings settings)
    : primaryKey_(std::move(primaryKey)), type_(settings.type), access_(settings.access),
      failWrites_(settings.failWrites),
      extraAttributes_(settings.attributes.begin(), settings.attributes.end()),
      failReads_(failingSlots(settings)), simulation_(settings.simulation),
      simulationBase_(numberOf(settings.value)), baseQuality_(settings.quality),
      value_(std::move(settings.value)), quality_(settings.quality) {}

void GenericElement::simulate(double seconds) {
    if (!simulation_)
        return;
    // The offset is added to the initial value, not the current one, so calls do not accumulate
    // and a written value lasts only until the next call.
    double number = simulationBase_ + simulation_->offsetAt(seconds);
    // Integer types get the nearest whole number, halves away from zero: a base of 10 with an
    // offset of 2.5 gives 13.
    if (type_ != ValueType::float32 && type_ != ValueType::float64)
        number = std::round(number);
    data::Variant converted;
    // An empty error code means success. The conversion is done before locking, so readers wait
    // only for the assignment.
    const bool fits = !convertValue(type_, number, converted);
    const std::lock_guard lock(mutex_);
    // A number that does not fit the type leaves the previous value in place, while the quality
    // below is updated regardless.
    if (fits)
        value_ = std::move(converted);
    quality_ = simulation_->badAt(seconds) ? data::Quality::bad : baseQuality_;
}

std::optional<std::uint32_t> GenericElement::slotOf(std::string_view name) const noexcept {
    if (name == Attribute::kValue.name())
        return kValueSlot;
    if (name == Attribute::kQuality.name())
        return kQualitySlot;
    // The extra attributes are sorted by name.
    const auto it = std::lower_bound(
        extraAttributes_.begin(), extraAttributes_.end(), name,
        [](const auto& attribute, std::string_view key) { return attribute.first < key; });
    // lower_bound yields the first name not less than the key, which may be another one: among "a"
    // and "c", a search for "b" stops at "c" and must be refused.
    if (it == extraAttributes_.end() || it->first != name)
        return std::nullopt;
    return kFirstExtraSlot + static_cast<std::uint32_t>(it - extraAttributes_.begin());
}

data::ReadHandle GenericElement::attributeReadHandle(std::string_view name) const {
    const std::optional<std::uint32_t> slot = slotOf(name);
    if (!slot)
        return data::ReadHandle(Error::unknownAttribute);
    // A write-only element refuses to have its value read; its quality and extra attributes stay
    // readable.
    if (*slot == kValueSlot && access_ == Access::write)
        return data::ReadHandle(Error::notSupported);
    // The handle is given a weak pointer and the slot, so later reads need no search by name.
    return data::ReadHandle(weak_from_this(), *slot);
}

data::WriteHandle GenericElement::attributeWriteHandle(const Attribute& role) {
    const std::optional<std::uint32_t> slot = slotOf(role.name());
    if (!slot)
        return data::WriteHandle(Error::unknownAttribute);
    // The value is the one attribute that can be written; quality and extras are refused whatever
    // the access.
    if (*slot != kValueSlot || access_ == Access::read)
        return data::WriteHandle(Error::notSupported);
    return data::WriteHandle(weak_from_this(), *slot);
}

std::error_code GenericElement::readSlot(std::uint32_t slot, data::Variant& out) const {
    // failReads_ has one entry per slot, so this bound also covers the index into extraAttributes_
    // below.
    if (slot >= failReads_.size())
        return Error::unknownAttribute;
    if (failReads_[slot])
        return Error::ioError;
    if (slot >= kFirstExtraSlot) {
        out = extraAttributes_[slot - kFirstExtraSlot].second;
        return {};
    }
    const std::lock_guard lock(mutex_);
    if (slot == kValueSlot)
        out = value_;
    else
        out = quality_;
    return {};
}

std::error_code GenericElement::writeSlot(std::uint32_t slot, const data::Variant& value) {
    if (slot != kValueSlot)
        return Error::notSupported;
    // The configured failures come before the conversion, so even a value of the wrong type gets
    // the configured error.
    if (failWrites_ == WriteFailure::gone)
        return Error::elementGone;
    if (failWrites_ == WriteFailure::io)
        return Error::ioError;
    data::Variant converted;
    // A failed conversion returns before the lock, leaving the stored value as it was. A
    // successful write does not touch the quality.
    if (std::error_code error = convertValue(type_, value, converted))
        return error;
    const std::lock_guard lock(mutex_);
    value_ = std::move(converted);
    return {};
}

} // namespace korvane::model
