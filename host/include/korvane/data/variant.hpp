#pragma once

#include <korvane/data/quality.hpp>
#include <korvane/utils/core/time_point.hpp>
#include <korvane/utils/core/uuid.hpp>

#include <cstdint>
#include <string>
#include <variant>

namespace korvane::data {

// A dynamically typed value, as read from or written to an element's attribute. The empty
// state (std::monostate) means "no value".
using Variant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, std::uint64_t, float,
                             double, utils::core::TimePoint, Quality, std::string, std::u8string,
                             std::u16string, std::u32string, std::wstring, utils::core::Uuid>;

} // namespace korvane::data
