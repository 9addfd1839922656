#include "http/StringOutputStream.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace korvane::plugins::webService {

StringOutputStream::StringOutputStream() {
    setWriteBuffer(text.data(), text.data());
}

std::string_view StringOutputStream::description() const {
    return "in-memory text string";
}

void StringOutputStream::growWriteBuffer() {
    constexpr auto kLargestSize =
        static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    const auto offset = static_cast<std::size_t>(writePosition() - text.data());
    std::size_t size = text.size();
    if (size < text.capacity()) {
        size = text.capacity();
    } else if (size == kLargestSize) {
        throw std::length_error("string data size exceeds representable size");
    } else {
        size = std::min(2 * size, kLargestSize);
    }
    text.resize(size);
    setWriteBuffer(text.data() + offset, text.data() + size);
}

std::size_t StringOutputStream::writeData(const char* data, std::size_t size) {
    text.resize(static_cast<std::size_t>(writePosition() - text.data()));
    text.append(data, size);
    setWriteBuffer(text.data() + text.size(), text.data() + text.size());
    return size;
}

} // namespace korvane::plugins::webService
