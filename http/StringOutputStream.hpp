#pragma once

#include "libhttp/HttpsKit.hpp"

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
// full the string grows by half (or, for a large block, to it and an eighth more), but never past
// `limit` bytes written. Made for a connection, the string
// is the kit's answer itself (Request::answerSpace), so that the answer is sent without a copy
// and counts against the kit's bounds as it grows.
class StringOutputStream : public utils::io::OutputStream<char> {
public:
    // Thrown when a write would take the text past the stream's limit.
    class LimitExceeded : public std::length_error {
    public:
        LimitExceeded() : std::length_error("string data size exceeds the stream's limit") {}
    };
    // Thrown when the kit refuses the answer more room: it answers for the request itself.
    class AnswerRefused : public std::runtime_error {
    public:
        AnswerRefused() : std::runtime_error("no room for the answer") {}
    };

    static constexpr std::size_t kLargestSize =
        static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());

    // `expected`: how many bytes are likely to be written; room for them is made at once.
    explicit StringOutputStream(std::size_t headroom = 0, std::size_t limit = kLargestSize,
                                std::size_t expected = 0);
    // The same in the connection's answer.
    StringOutputStream(korvane::libhttp::Request* answer, std::size_t headroom, std::size_t limit,
                       std::size_t expected);

    // The bytes written so far.
    std::string_view written() const {
        return std::string_view(base + headroom,
                                static_cast<std::size_t>(writePosition() - base) - headroom);
    }
    // The unused bytes in front of `written()`.
    std::span<char> front() { return std::span<char>(base, headroom); }
    // Whether the text is the connection's answer.
    bool inAnswer() const { return answer != nullptr; }

    std::string_view description() const override;

protected:
    void growWriteBuffer() override;
    std::size_t writeData(const char* data, std::size_t size) override;

private:
    [[noreturn]] void refuseGrowth() const;
    // Makes the text `size` bytes long, what was written kept.
    void resize(std::size_t size);

    korvane::libhttp::Request* answer = nullptr;
    std::size_t headroom;
    // The largest size of the text: the headroom and the limit of bytes written.
    std::size_t largestSize;
    // The text: `text`, or the connection's answer.
    std::string text;
    char* base = nullptr;
    std::size_t size = 0;
};

} // namespace korvane::plugins::webService
