/*
 * Keeps a write buffer pointing into the tail of one growing string. The string's size counts
 * headroom, written bytes and unused tail together, so only the write position tells where the
 * written bytes end, and every resize must be followed by a new setWriteBuffer.
 */
#include "http/StringOutputStream.hpp"

#include <algorithm>

namespace korvane::plugins::webService {

StringOutputStream::StringOutputStream(std::size_t headroom, std::size_t limit,
                                       std::size_t expected)
    : headroom(std::min(headroom, kLargestSize)),
      largestSize(this->headroom + std::min(limit, kLargestSize - this->headroom)) {
    text.reserve(std::min(this->headroom + expected, largestSize));
    text.resize(this->headroom);
    setWriteBuffer(text.data() + this->headroom, text.data() + this->headroom);
}

void StringOutputStream::refuseGrowth() const {
    // With no limit configured this is a plain length_error, which writeReadResponse does not turn
    // into its answer about the batch size.
    if (largestSize == kLargestSize) {
        throw std::length_error("string data size exceeds representable size");
    }
    throw LimitExceeded();
}

std::string_view StringOutputStream::description() const {
    return "in-memory text string";
}

void StringOutputStream::growWriteBuffer() {
    // Kept as an offset because resize may move the string and invalidate the old pointer.
    const auto offset = static_cast<std::size_t>(writePosition() - text.data());
    std::size_t size = text.size();
    if (size == largestSize) {
        refuseGrowth();
    }
    if (size < text.capacity()) {
        size = std::min(text.capacity(), largestSize);
    } else {
        size = std::min(2 * size, largestSize);
    }
    text.resize(size);
    setWriteBuffer(text.data() + offset, text.data() + size);
}

std::size_t StringOutputStream::writeData(const char* data, std::size_t size) {
    const auto offset = static_cast<std::size_t>(writePosition() - text.data());
    // Compared by subtraction so that a huge size cannot wrap; offset never exceeds largestSize.
    if (size > largestSize - offset) {
        refuseGrowth();
    }
    // Grown here rather than by append, so the string never holds more than the limit allows.
    if (offset + size > text.capacity()) {
        text.reserve(std::min(std::max(offset + size, 2 * text.capacity()), largestSize));
    }
    // Cuts off the unused tail, so append continues right after the bytes already written.
    text.resize(offset);
    text.append(data, size);
    setWriteBuffer(text.data() + text.size(), text.data() + text.size());
    return size;
}

} // namespace korvane::plugins::webService
