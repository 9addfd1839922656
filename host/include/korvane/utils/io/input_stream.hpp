#pragma once

#include <korvane/utils/io/stream_base.hpp>
#include <korvane/utils/tools/unique.hpp>

#include <cstddef>

namespace korvane::utils::io {

template <class C> class InputStream;

// A buffered byte source. Readers work on the bytes from readPosition() to readEnd() and
// move on with setReadPosition(); ensureBuffer(n) asks for at least n unread bytes:
//   while (in.ensureBuffer(1)) { consume(*in.readPosition()); in.setReadPosition(in.readPosition()
//   + 1); }
template <> class InputStream<char> : public virtual StreamBase, private tools::Unique {
public:
    // True when at least n unread bytes are buffered; false when the input ends before that
    // (the bytes that are left stay readable). Refilling may move the buffer.
    bool ensureBuffer(std::size_t n) {
        return static_cast<std::size_t>(readEnd_ - readPosition_) >= n || fillBuffer(n);
    }
    const char* readPosition() const noexcept { return readPosition_; }
    const char* readEnd() const noexcept { return readEnd_; }
    void setReadPosition(const char* position) noexcept { readPosition_ = position; }

    // True when every byte of the input stays at one address for the stream's life, so
    // views into the buffer remain valid after refills (memory and whole-file streams).
    bool isStable() const noexcept { return stable_; }

protected:
    explicit InputStream(bool stable) noexcept : stable_(stable) {}

    void setReadBuffer(const char* begin, const char* end) noexcept {
        readPosition_ = begin;
        readEnd_ = end;
    }
    // Makes at least n unread bytes available, keeping the unread ones; false at the end.
    virtual bool fillBuffer(std::size_t n) = 0;

private:
    const char* readPosition_ = nullptr;
    const char* readEnd_ = nullptr;
    bool stable_;
};

} // namespace korvane::utils::io
