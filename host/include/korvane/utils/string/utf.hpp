#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::utils::string::detail {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decoders turn code units of N bytes (UTF-8, UTF-16, UTF-32) into code points and hand each
// to a sink (anything with handleCodePoint(char32_t)). Invalid input never stops them: an
// unpaired surrogate, a code point beyond U+10FFFF or a broken UTF-8 sequence becomes U+FFFD.
// Two passes give an exactly sized result:
//   Decoder<2> counting;  CodeUnitCounter<1> counter;
//   for (char16_t u : text) counting.handleCodeUnit(u, counter);
//   counting.handleEnd(counter);                // counter.size() is the UTF-8 length
//   Decoder<2> decoding;  Encoder<1> encoder;  out.reserve(counter.size());
//   for (char16_t u : text) { decoding.handleCodeUnit(u, encoder); out += encoder.take(); }
//   decoding.handleEnd(encoder);  out += encoder.take();
template <std::size_t N> class Decoder;

template <> class Decoder<1> {
public:
    template <class Sink> void handleCodeUnit(std::uint32_t unit, Sink& sink) {
        const std::uint32_t byte = unit & 0xFF;
        if (remaining_ != 0) {
            if (byte >= lower_ && byte <= upper_) {
                codePoint_ = (codePoint_ << 6) | (byte & 0x3F);
                lower_ = 0x80;
                upper_ = 0xBF;
                if (--remaining_ == 0)
                    sink.handleCodePoint(codePoint_);
                return;
            }
            // The sequence broke off: replace what was seen, then read this byte afresh.
            remaining_ = 0;
            sink.handleCodePoint(kReplacementCharacter);
        }
        if (byte < 0x80) {
            sink.handleCodePoint(byte);
        } else if (byte >= 0xC2 && byte <= 0xDF) {
            start(byte & 0x1F, 1, 0x80, 0xBF);
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            start(byte & 0x0F, 2, byte == 0xE0 ? 0xA0 : 0x80, byte == 0xED ? 0x9F : 0xBF);
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            start(byte & 0x07, 3, byte == 0xF0 ? 0x90 : 0x80, byte == 0xF4 ? 0x8F : 0xBF);
        } else {
            sink.handleCodePoint(kReplacementCharacter);
        }
    }
    template <class Sink> void handleEnd(Sink& sink) {
        if (remaining_ != 0) {
            remaining_ = 0;
            sink.handleCodePoint(kReplacementCharacter);
        }
    }

private:
    void start(std::uint32_t bits, int remaining, std::uint32_t lower, std::uint32_t upper) {
        codePoint_ = bits;
        remaining_ = remaining;
        lower_ = lower;
        upper_ = upper;
    }

    char32_t codePoint_ = 0;
    int remaining_ = 0;
    std::uint32_t lower_ = 0x80;
    std::uint32_t upper_ = 0xBF;
};

template <> class Decoder<2> {
public:
    template <class Sink> void handleCodeUnit(std::uint32_t unit, Sink& sink) {
        unit &= 0xFFFF;
        if (high_ != 0) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                sink.handleCodePoint(0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00));
                high_ = 0;
                return;
            }
            high_ = 0;
            sink.handleCodePoint(kReplacementCharacter);
        }
        if (unit >= 0xD800 && unit <= 0xDBFF)
            high_ = unit;
        else if (unit >= 0xDC00 && unit <= 0xDFFF)
            sink.handleCodePoint(kReplacementCharacter);
        else
            sink.handleCodePoint(unit);
    }
    template <class Sink> void handleEnd(Sink& sink) {
        if (high_ != 0) {
            high_ = 0;
            sink.handleCodePoint(kReplacementCharacter);
        }
    }

private:
    char32_t high_ = 0;
};

template <> class Decoder<4> {
public:
    template <class Sink> void handleCodeUnit(std::uint32_t unit, Sink& sink) {
        const bool valid = unit <= 0x10FFFF && (unit < 0xD800 || unit > 0xDFFF);
        sink.handleCodePoint(valid ? unit : kReplacementCharacter);
    }
    template <class Sink> void handleEnd(Sink&) {}
};

// Sinks that encode code points as code units of N bytes. take() returns the units made since
// the previous take(); the view stays valid until the next handleCodePoint.
template <std::size_t N> class Encoder;

template <> class Encoder<1> {
public:
    void handleCodePoint(char32_t c) {
        if (c < 0x80) {
            units_[size_++] = static_cast<char>(c);
        } else if (c < 0x800) {
            units_[size_++] = static_cast<char>(0xC0 | (c >> 6));
            units_[size_++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            units_[size_++] = static_cast<char>(0xE0 | (c >> 12));
            units_[size_++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            units_[size_++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            units_[size_++] = static_cast<char>(0xF0 | (c >> 18));
            units_[size_++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            units_[size_++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            units_[size_++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    std::string_view take() noexcept {
        const std::string_view units(units_, size_);
        size_ = 0;
        return units;
    }

private:
    // A UTF-16 decoder can yield two code points for one unit (a replaced high surrogate and
    // the unit itself), so room for two full sequences.
    char units_[8];
    std::size_t size_ = 0;
};

template <> class Encoder<2> {
public:
    void handleCodePoint(char32_t c) {
        if (c < 0x10000) {
            units_[size_++] = static_cast<char16_t>(c);
        } else {
            units_[size_++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            units_[size_++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    std::u16string_view take() noexcept {
        const std::u16string_view units(units_, size_);
        size_ = 0;
        return units;
    }

private:
    char16_t units_[4];
    std::size_t size_ = 0;
};

template <> class Encoder<4> {
public:
    void handleCodePoint(char32_t c) { units_[size_++] = c; }
    std::u32string_view take() noexcept {
        const std::u32string_view units(units_, size_);
        size_ = 0;
        return units;
    }

private:
    char32_t units_[2];
    std::size_t size_ = 0;
};

// A sink that only counts the code units of N bytes that an encoder would make.
template <std::size_t N> class CodeUnitCounter {
public:
    void handleCodePoint(char32_t c) noexcept {
        if constexpr (N == 1)
            size_ += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        else if constexpr (N == 2)
            size_ += c < 0x10000 ? 1 : 2;
        else
            size_ += 1;
    }
    std::size_t size() const noexcept { return size_; }

private:
    std::size_t size_ = 0;
};

// Converts text of any code unit width to UTF-8 (two passes, one allocation).
template <class CharT> std::string toUtf8(std::basic_string_view<CharT> text) {
    constexpr std::size_t width = sizeof(CharT);
    CodeUnitCounter<1> counter;
    Decoder<width> counting;
    for (CharT unit : text)
        counting.handleCodeUnit(static_cast<std::uint32_t>(unit), counter);
    counting.handleEnd(counter);
    std::string result;
    result.reserve(counter.size());
    Encoder<1> encoder;
    Decoder<width> decoding;
    for (CharT unit : text) {
        decoding.handleCodeUnit(static_cast<std::uint32_t>(unit), encoder);
        result += encoder.take();
    }
    decoding.handleEnd(encoder);
    result += encoder.take();
    return result;
}

// Converts UTF-8 (possibly invalid) to text of the code unit width of CharT.
template <class CharT> std::basic_string<CharT> fromUtf8(std::string_view text) {
    constexpr std::size_t width = sizeof(CharT);
    std::basic_string<CharT> result;
    result.reserve(text.size());
    Decoder<1> decoder;
    Encoder<width> encoder;
    for (char unit : text) {
        decoder.handleCodeUnit(static_cast<unsigned char>(unit), encoder);
        for (auto u : encoder.take())
            result.push_back(static_cast<CharT>(u));
    }
    decoder.handleEnd(encoder);
    for (auto u : encoder.take())
        result.push_back(static_cast<CharT>(u));
    return result;
}

} // namespace korvane::utils::string::detail

namespace korvane::utils::string {

// The conversions for users of the library.
using detail::fromUtf8;
using detail::toUtf8;

} // namespace korvane::utils::string
