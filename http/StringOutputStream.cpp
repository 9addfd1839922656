#include "http/StringOutputStream.hpp"

#include <algorithm>

namespace korvane::plugins::webService {

namespace {

// The first size of a text that has no room yet, before it grows by half.
constexpr std::size_t kFirstSize = 64;

// What a text that needs `needed` bytes grows to: by half, for writes of a few bytes at a time,
// or to a large block with an eighth more, so that what it holds (counted by the kit when it is
// the answer) stays close to what it is written.
std::size_t grown(std::size_t size, std::size_t needed, std::size_t largest) {
    const std::size_t byHalf = size + std::max(size / 2, kFirstSize);
    const std::size_t byBlock = needed + needed / 8;
    return std::min(std::max(byHalf, needed > byHalf ? byBlock : byHalf), largest);
}

} // namespace

StringOutputStream::StringOutputStream(std::size_t headroom, std::size_t limit,
                                       std::size_t expected)
    : StringOutputStream(nullptr, headroom, limit, expected) {}

StringOutputStream::StringOutputStream(korvane::libhttp::Request* answer, std::size_t headroom,
                                       std::size_t limit, std::size_t expected)
    : answer(answer), headroom(std::min(headroom, kLargestSize)),
      largestSize(this->headroom + std::min(limit, kLargestSize - this->headroom)) {
    resize(std::min(this->headroom + expected, largestSize));
    setWriteBuffer(base + this->headroom, base + size);
}

void StringOutputStream::resize(std::size_t newSize) {
    if (answer != nullptr) {
        char* const space = answer->answerSpace(newSize);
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
    const auto offset = static_cast<std::size_t>(writePosition() - base);
    if (size == largestSize) {
        refuseGrowth();
    }
    resize(grown(size, size + 1, largestSize));
    setWriteBuffer(base + offset, base + size);
}

std::size_t StringOutputStream::writeData(const char* data, std::size_t length) {
    const auto offset = static_cast<std::size_t>(writePosition() - base);
    if (length > largestSize - offset) {
        refuseGrowth();
    }
    if (offset + length > size) {
        resize(grown(size, offset + length, largestSize));
    }
    std::copy_n(data, length, base + offset);
    setWriteBuffer(base + offset + length, base + size);
    return length;
}

} // namespace korvane::plugins::webService
