#pragma once

#include <korvane/utils/io/input_stream.hpp>

#include <string_view>

namespace korvane::utils::io {

template <class C> class MemoryInputStream;

// Reads a byte range in place, without copying it. The range and the description must
// outlive the stream.
template <> class MemoryInputStream<char> : public InputStream<char> {
public:
    static constexpr std::string_view kDefaultDescription = "in-memory data";

    MemoryInputStream(const char* begin, const char* end,
                      std::string_view description = kDefaultDescription) noexcept
        : InputStream<char>(true), description_(description) {
        setReadBuffer(begin, end);
    }

    std::string_view description() const override { return description_; }

protected:
    bool fillBuffer(std::size_t) override { return false; }

private:
    std::string_view description_;
};

} // namespace korvane::utils::io
