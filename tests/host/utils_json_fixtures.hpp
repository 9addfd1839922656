#pragma once

#include <korvane/utils/io/input_stream.hpp>
#include <korvane/utils/io/output_stream.hpp>
#include <korvane/utils/json/decoder.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace korvane::test {

// Hands out its text a few bytes at a time, each refill in fresh storage, so that anything
// still pointing into an earlier buffer is caught (under AddressSanitizer).
class ChunkedInputStream : public utils::io::InputStream<char> {
public:
    ChunkedInputStream(std::string_view text, std::size_t chunk)
        : InputStream<char>(false), text_(text), chunk_(chunk) {}

    std::string_view description() const override { return "chunked data"; }

protected:
    bool fillBuffer(std::size_t n) override {
        const std::size_t kept = static_cast<std::size_t>(readEnd() - readPosition());
        const std::size_t take =
            std::min(std::max(n - std::min(n, kept), chunk_), text_.size() - position_);
        auto fresh = std::make_unique<char[]>(kept + take + 1);
        if (kept != 0)
            std::memcpy(fresh.get(), readPosition(), kept);
        std::memcpy(fresh.get() + kept, text_.data() + position_, take);
        position_ += take;
        buffer_ = std::move(fresh);
        setReadBuffer(buffer_.get(), buffer_.get() + kept + take);
        return kept + take >= n;
    }

private:
    std::string_view text_;
    std::size_t chunk_;
    std::size_t position_ = 0;
    std::unique_ptr<char[]> buffer_;
};

// Collects output in a string through a write buffer of a few bytes, so that the growth and
// block-write paths of OutputStream are used all the time.
class SmallBufferOutputStream : public utils::io::OutputStream<char> {
public:
    explicit SmallBufferOutputStream(std::size_t bufferSize = 3) : buffer_(bufferSize, '\0') {
        setWriteBuffer(buffer_.data(), buffer_.data() + buffer_.size());
    }

    std::string_view description() const override { return "test output"; }

    const std::string& text() {
        flush();
        return text_;
    }

protected:
    void growWriteBuffer() override { flush(); }
    std::size_t writeData(const char* data, std::size_t size) override {
        flush();
        text_.append(data, size);
        return size;
    }

private:
    void flush() {
        text_.append(buffer_.data(), static_cast<std::size_t>(writePosition() - buffer_.data()));
        setWriteBuffer(buffer_.data(), buffer_.data() + buffer_.size());
    }

    std::string buffer_;
    std::string text_;
};

// Reads every value of a JSON text and writes it back in a canonical compact form, so that
// walks over different streams can be compared.
inline void walk(const utils::json::decoder::Value& value, std::string& out) {
    using Type = utils::json::decoder::Value::Type;
    switch (value.getType()) {
    case Type::null:
        value.asNull();
        out += "null";
        break;
    case Type::boolean:
        out += value.asBoolean() ? "true" : "false";
        break;
    case Type::number:
        out += value.parseNumberString();
        break;
    case Type::string:
        out += '"';
        out += value.asString();
        out += '"';
        break;
    case Type::array: {
        out += '[';
        bool first = true;
        for (auto& element : value.asArray()) {
            if (!std::exchange(first, false))
                out += ',';
            walk(element, out);
        }
        out += ']';
        break;
    }
    case Type::object: {
        out += '{';
        bool first = true;
        for (auto& member : value.asObject()) {
            if (!std::exchange(first, false))
                out += ',';
            const std::string name(member.name);
            std::string inner;
            walk(member.value, inner);
            // The name must still be intact after its value was walked.
            out += '"' + name + "\"=" + std::string(member.name.view()) + ':' + inner;
        }
        out += '}';
        break;
    }
    }
}

inline std::string walkAll(utils::io::InputStream<char>& stream) {
    utils::json::decoder::Document document(stream);
    std::string out;
    walk(document.read(), out);
    document.finish();
    return out;
}

} // namespace korvane::test
