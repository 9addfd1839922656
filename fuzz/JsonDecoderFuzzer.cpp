// Walks any input with the host's streaming JSON decoder in three ways that must agree: every
// value read, from memory and from a stream that hands out a few bytes at a time into a buffer
// that moves on every refill; and a walk that leaves values and container tails to be skipped.
// All three must end with the same error text, or none.
#include <korvane/utils/io/input_stream.hpp>
#include <korvane/utils/io/memory_input_stream.hpp>
#include <korvane/utils/json/decoder.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

namespace decoder = korvane::utils::json::decoder;
namespace io = korvane::utils::io;

// Delivers the input in pieces of 1 to 7 bytes (or what the reader asks for), each time into a
// new buffer: a view kept across a refill points into freed memory.
class ChunkedInputStream final : public io::InputStream<char> {
public:
    explicit ChunkedInputStream(std::string_view input)
        : io::InputStream<char>(false), input_(input) {
        fillBuffer(1);
    }

    std::string_view description() const override { return "input"; }

protected:
    bool fillBuffer(std::size_t n) override {
        const std::size_t unread = static_cast<std::size_t>(readEnd() - readPosition());
        step_ = step_ % 7 + 1;
        const std::size_t wanted = std::max(n > unread ? n - unread : 0, step_);
        const std::size_t taken = std::min(wanted, input_.size() - consumed_);
        auto buffer = std::make_unique<char[]>(unread + taken + 1);
        if (unread != 0) {
            std::memcpy(buffer.get(), readPosition(), unread);
        }
        std::memcpy(buffer.get() + unread, input_.data() + consumed_, taken);
        consumed_ += taken;
        buffer_ = std::move(buffer);
        setReadBuffer(buffer_.get(), buffer_.get() + unread + taken);
        return unread + taken >= n;
    }

private:
    std::string_view input_;
    std::size_t consumed_ = 0;
    std::size_t step_ = 0;
    std::unique_ptr<char[]> buffer_;
};

// Reads every value, choosing among the ways a string or number can be read by a counter, and
// records what it saw.
void readAll(const decoder::Value& value, std::string& log, std::size_t& counter) {
    ++counter;
    switch (value.getType()) {
    case decoder::Value::Type::object:
        log += '{';
        for (auto& member : value.asObject()) {
            log.append("k:").append(member.name.view()).append(1, '\0');
            readAll(member.value, log, counter);
            // The name stays readable until the walk moves on to the next member.
            log.append(member.name.view()).append(1, '\0');
        }
        log += '}';
        break;
    case decoder::Value::Type::array:
        log += '[';
        for (auto& element : value.asArray()) {
            readAll(element, log, counter);
        }
        log += ']';
        break;
    case decoder::Value::Type::string:
        log += "s:";
        switch (counter % 3) {
        case 0:
            log += value.asString();
            break;
        case 1:
            log += value.asString<std::string_view>();
            break;
        default: {
            auto text = value.asStringStream();
            for (int c = text.next(); c >= 0; c = text.next()) {
                log += static_cast<char>(c);
            }
        }
        }
        log += '\0';
        break;
    case decoder::Value::Type::number:
        log += "n:";
        // A number that does not fit is a located range error; the walk goes on after it.
        try {
            switch (counter % 4) {
            case 0:
                log += value.parseNumberString();
                break;
            case 1:
                log += std::to_string(value.asNumber<std::int64_t>());
                break;
            case 2:
                log += std::to_string(value.asNumber<std::uint64_t>());
                break;
            default:
                log += std::to_string(value.asNumber<double>());
            }
        } catch (const std::out_of_range&) {
            log += "range";
        }
        log += '\0';
        break;
    case decoder::Value::Type::boolean:
        log += value.asBoolean() ? "true" : "false";
        break;
    case decoder::Value::Type::null:
        value.asNull();
        log += "null";
    }
}

// Reads some members and elements, leaves others for the decoder to skip, and leaves every
// third container after its first two entries.
void readSome(const decoder::Value& value, std::size_t depth) {
    std::size_t index = 0;
    const auto wanted = [&] { return (index + depth) % 2 == 0; };
    switch (value.getType()) {
    case decoder::Value::Type::object:
        for (auto& member : value.asObject()) {
            if (wanted()) {
                readSome(member.value, depth + 1);
            }
            if (++index == 2 && depth % 3 == 2) {
                break;
            }
        }
        break;
    case decoder::Value::Type::array:
        for (auto& element : value.asArray()) {
            if (wanted()) {
                readSome(element, depth + 1);
            }
            if (++index == 2 && depth % 3 == 2) {
                break;
            }
        }
        break;
    case decoder::Value::Type::string:
        if (depth % 2 == 0) {
            value.asString<std::string_view>();
        }
        break;
    default:
        break;
    }
}

// The error text a walk ended with, or "" when the whole input was one valid JSON text.
template <class Walk> std::string outcome(io::InputStream<char>& stream, Walk walk) {
    decoder::Document document(stream);
    try {
        walk(document.read());
        document.finish();
    } catch (const decoder::Exception& error) {
        return error.what();
    }
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    std::string memoryLog;
    std::size_t memoryCounter = 0;
    io::MemoryInputStream<char> memory(input.data(), input.data() + input.size(), "input");
    std::string memoryError = outcome(
        memory, [&](const decoder::Value& value) { readAll(value, memoryLog, memoryCounter); });

    std::string chunkedLog;
    std::size_t chunkedCounter = 0;
    ChunkedInputStream chunked(input);
    std::string chunkedError = outcome(
        chunked, [&](const decoder::Value& value) { readAll(value, chunkedLog, chunkedCounter); });

    io::MemoryInputStream<char> skipping(input.data(), input.data() + input.size(), "input");
    std::string skippingError =
        outcome(skipping, [](const decoder::Value& value) { readSome(value, 0); });

    if (memoryLog != chunkedLog || memoryError != chunkedError || memoryError != skippingError) {
        std::abort();
    }
    return 0;
}
