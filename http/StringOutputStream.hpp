#pragma once

#include <korvane/utils/io/output_stream.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane::plugins::webService {

// An output stream whose bytes land in one string, so a response body is encoded in place and
// handed on without copying:
//
//     StringOutputStream stream(kResponseHeadroom, kMaxBatchAnswerSize);
//     encoder::Document document(stream, encoder::Document::Format::compact);
//     ...
//     document.close();
//     std::string_view body = stream.written();
//
// The string starts with `headroom` unused bytes, so that a response's head can be put in front
// of the body without moving it. The write buffer is the unused tail of the string; when it is
// full the string grows to its capacity, or doubles, but never past `limit` bytes written.
class StringOutputStream : public utils::io::OutputStream<char> {
public:
    // Thrown when a write would take the text past the stream's limit.
    class LimitExceeded : public std::length_error {
    public:
        LimitExceeded() : std::length_error("string data size exceeds the stream's limit") {}
    };

    static constexpr std::size_t kLargestSize =
        static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());

    // `expected`: how many bytes are likely to be written; room for them is made at once.
    explicit StringOutputStream(std::size_t headroom = 0, std::size_t limit = kLargestSize,
                                std::size_t expected = 0);

    // The bytes written so far.
    std::string_view written() const {
        return std::string_view(text.data() + headroom,
                                static_cast<std::size_t>(writePosition() - text.data()) - headroom);
    }
    // The unused bytes in front of `written()`.
    std::span<char> front() { return std::span<char>(text.data(), headroom); }

    std::string_view description() const override;

protected:
    void growWriteBuffer() override;
    std::size_t writeData(const char* data, std::size_t size) override;

private:
    [[noreturn]] void refuseGrowth() const;

    std::size_t headroom;
    // The largest size of `text`: the headroom and the limit of bytes written.
    std::size_t largestSize;
    std::string text;
};

} // namespace korvane::plugins::webService
