#include "http/StringOutputStream.hpp"

#include <algorithm>

namespace korvane::plugins::webService {

namespace {

// The first size of a text that has no room yet, before it doubles.
constexpr std::size_t kFirstSize = 64;

} // namespace

StringOutputStream::StringOutputStream(std::size_t headroom, std::size_t limit,
                                       std::size_t expected)
    : StringOutputStream(nullptr, headroom, limit, expected) {}

StringOutputStream::StringOutputStream(httplib_connection* answer, std::size_t headroom,
                                       std::size_t limit, std::size_t expected)
    : answer(answer), headroom(std::min(headroom, kLargestSize)),
      largestSize(this->headroom + std::min(limit, kLargestSize - this->headroom)) {
    resize(std::min(this->headroom + expected, largestSize));
    setWriteBuffer(base + this->headroom, base + size);
}

void StringOutputStream::resize(std::size_t newSize) {
    if (answer != nullptr) {
        char* const space = httplib_answer_space(answer, newSize);
        if (space == nullptr) {
            throw AnswerRefused();
        }
        base = space;
    } else {
        text.resize(newSize);
        base = text.data();
    }
    size = newSize;
}

void StringOutputStream::refuseGrowth() const {
    if (largestSize == kLargestSize) {
        throw std::length_error("string data size exceeds representable size");
    }
    throw LimitExceeded();
}

std::string_view StringOutputStream::description() const {
    return "in-memory text string";
}

void StringOutputStream::growWriteBuffer() {
    const auto offset = static_cast<std::size_t>(writePosition() - base);
    if (size == largestSize) {
        refuseGrowth();
    }
    resize(std::min(std::max(2 * size, kFirstSize), largestSize));
    setWriteBuffer(base + offset, base + size);
}

std::size_t StringOutputStream::writeData(const char* data, std::size_t length) {
    const auto offset = static_cast<std::size_t>(writePosition() - base);
    if (length > largestSize - offset) {
        refuseGrowth();
    }
    if (offset + length > size) {
        resize(std::min(std::max(offset + length, 2 * size), largestSize));
    }
    std::copy_n(data, length, base + offset);
    setWriteBuffer(base + offset + length, base + size);
    return length;
}

} // namespace korvane::plugins::webService
