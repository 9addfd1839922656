#pragma once

#include <string_view>

namespace korvane::utils::io {

// Common base of all streams: what a stream reads or writes, for messages.
class StreamBase {
public:
    virtual ~StreamBase() = default;
    virtual std::string_view description() const = 0;
};

} // namespace korvane::utils::io
