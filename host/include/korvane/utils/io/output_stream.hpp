#pragma once

#include <korvane/utils/io/stream_base.hpp>
#include <korvane/utils/tools/unique.hpp>

#include <cstddef>
#include <cstring>
#include <string_view>

namespace korvane::utils::io {

template <class C> class OutputStream;

// A buffered byte sink. Writers copy into the write buffer that a derived class provides;
// when it is full the base asks the derived class to grow it, and a block that does not fit
// is handed over whole. A derived stream typically looks like
//   class StringSink : public OutputStream<char> {
//       void growWriteBuffer() override;                        // make room, setWriteBuffer
//       std::size_t writeData(const char* p, std::size_t n) override; // take n bytes at once
//   };
template <> class OutputStream<char> : public virtual StreamBase, private tools::Unique {
public:
    void write(const char* data, std::size_t size) {
        if (size <= static_cast<std::size_t>(writeEnd_ - writePosition_)) {
            if (size != 0) {
                std::memcpy(writePosition_, data, size);
                writePosition_ += size;
            }
            return;
        }
        writeBlock(data, size);
    }
    void write(std::string_view text) { write(text.data(), text.size()); }
    void put(char c) {
        if (writePosition_ == writeEnd_) {
            putSlow(c);
            return;
        }
        *writePosition_++ = c;
    }

protected:
    OutputStream() = default;

    // The range that the following writes fill, starting at begin.
    void setWriteBuffer(char* begin, char* end) noexcept {
        writePosition_ = begin;
        writeEnd_ = end;
    }
    char* writePosition() const noexcept { return writePosition_; }
    char* writeEnd() const noexcept { return writeEnd_; }

    // Called when the write buffer is full; must call setWriteBuffer with room for at least
    // one byte, or throw.
    virtual void growWriteBuffer() = 0;
    // Takes a block that does not fit the buffer, at the current write position; returns how
    // many bytes it took (0 only on failure).
    virtual std::size_t writeData(const char* data, std::size_t size) = 0;

private:
    void writeBlock(const char* data, std::size_t size);
    void putSlow(char c);

    char* writePosition_ = nullptr;
    char* writeEnd_ = nullptr;
};

} // namespace korvane::utils::io
