#pragma once

#include <korvane/data/read_handle.hpp>
#include <korvane/data/write_handle.hpp>
#include <korvane/model/generic_element.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace korvane::plugins::webService {

// One entry of a Server's endpoint table: the model element behind a URL path and the handles
// through which requests read and write it.
struct Endpoint {
    static constexpr std::uint32_t kReadable = 1;
    static constexpr std::uint32_t kWritable = 2;

    // Filled in by the host's resolver after configuration.
    std::weak_ptr<korvane::model::GenericElement> element;
    std::uint32_t flags = kReadable | kWritable;
    // The element's value type, taken with the handles; none when the element had gone.
    std::optional<korvane::model::ValueType> valueType;
    // One per entry of the configuration's readAttributes, in the same order.
    std::vector<korvane::data::ReadHandle> readHandles;
    korvane::data::WriteHandle writeHandle;
};

} // namespace korvane::plugins::webService
