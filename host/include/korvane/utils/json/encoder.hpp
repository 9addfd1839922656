#pragma once

#include <korvane/utils/core/time_point.hpp>
#include <korvane/utils/core/uuid.hpp>
#include <korvane/utils/io/output_stream.hpp>
#include <korvane/utils/numeric/format_number.hpp>
#include <korvane/utils/tools/unique.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string_view>
#include <type_traits>

// A streaming JSON encoder: values are written to an output stream as they are added, and
// the text is always valid JSON (strings are escaped, invalid UTF-8 becomes U+FFFD).
// Objects and arrays close themselves when their handle goes out of scope:
//   encoder::Document document(stream, encoder::Document::Format::compact);
//   {
//       auto object = document.asObject();
//       object.addMember("value").writePreformattedNumber("21.5");
//       object.addMember("quality").writeStringView("good");
//   }
//   document.close();   // {"value":21.5,"quality":"good"}
namespace korvane::utils::json::encoder {

class Document;
class Object;
class Array;

struct Null {};
inline constexpr Null null{};

// The place of one value still to be written: exactly one write or as... call fills it.
// A place left empty is filled with null when the walk goes on, so the text stays valid.
class Value {
public:
    void write(bool value);
    void write(Null);
    // The canonical UUID text as a string.
    void write(const core::Uuid& uuid);
    // An ISO 8601 string of the time as local time at the offset ("Z" for offset 0).
    void write(core::TimePoint time, std::chrono::minutes utcOffset);
    // A string; the text is escaped, invalid UTF-8 is replaced by U+FFFD.
    void writeStringView(std::string_view text);
    // A number token given as text, written unchanged. Text that is not a JSON number
    // throws std::invalid_argument.
    void writePreformattedNumber(std::string_view number);
    // A 64-bit integer, float or double in its shortest form; infinities and NaN become null.
    template <class T> void writeNumber(T value);
    Object asObject();
    Array asArray();

private:
    friend class Document;
    friend class Object;
    friend class Array;
    Value(Document* document, std::uint64_t serial) noexcept
        : document_(document), serial_(serial) {}

    Document* document_;
    std::uint64_t serial_;
};

// An open JSON object. Closed by close() or when the handle is destroyed; adding to an outer
// container first closes it too.
class Object : private tools::DisableCopy {
public:
    Object(Object&& other) noexcept;
    Object& operator=(Object&&) = delete;
    ~Object() noexcept(false) { closeUnlessUnwinding(std::uncaught_exceptions()); }

    Value addMember(std::string_view name);
    void close();

private:
    friend class Document;
    friend class Value;
    Object(Document* document, std::uint32_t depth, std::uint32_t id) noexcept
        : document_(document), depth_(depth), id_(id) {}
    void closeUnlessUnwinding(int callerUncaught);

    Document* document_;
    std::uint32_t depth_;
    std::uint32_t id_;
};

// An open JSON array; closes like Object.
class Array : private tools::DisableCopy {
public:
    Array(Array&& other) noexcept;
    Array& operator=(Array&&) = delete;
    ~Array() noexcept(false) { closeUnlessUnwinding(std::uncaught_exceptions()); }

    Value addValue();
    Object addObject() { return addValue().asObject(); }
    Array addArray() { return addValue().asArray(); }
    void close();

private:
    friend class Document;
    friend class Value;
    Array(Document* document, std::uint32_t depth, std::uint32_t id) noexcept
        : document_(document), depth_(depth), id_(id) {}
    void closeUnlessUnwinding(int callerUncaught);

    Document* document_;
    std::uint32_t depth_;
    std::uint32_t id_;
};

// One JSON text on an output stream, which must outlive the document.
class Document : private tools::Unique {
public:
    enum class Format {
        // Line breaks and four-blank indentation, for people.
        indented = 0,
        // No whitespace at all.
        compact = 1,
    };

    static constexpr std::uint32_t kMaxDepth = 256;

    Document(io::OutputStream<char>& stream, Format format)
        : Document(stream, format, std::uncaught_exceptions()) {}
    // Closes what is still open, unless an exception is on its way.
    ~Document() noexcept(false) { closeUnlessUnwinding(std::uncaught_exceptions()); }

    // The top-level value; it can be taken once.
    Value value();
    Object asObject() { return value().asObject(); }
    Array asArray() { return value().asArray(); }
    // Closes every open object and array (a missing top-level value becomes null).
    void close();

private:
    friend class Value;
    friend class Object;
    friend class Array;

    struct Level {
        std::uint32_t id;
        bool object;
        bool empty;
    };

    void beginWrite(const Value& value);
    bool isOpen(std::uint32_t depth, std::uint32_t id) const noexcept;
    std::uint32_t open(bool object);
    // Closes the levels inside depth; an empty value place among them becomes null.
    void closeTo(std::uint32_t depth);
    Value nextSlot(std::uint32_t depth, std::uint32_t id, const std::string_view* name);
    void newLine(std::uint32_t depth);
    void writeString(std::string_view text);
    // Exceptions in flight are counted both here and in the caller's code (the inline members
    // above): where each library carries its own C++ run time, as zig's do on Windows, each
    // counts only the exceptions that its own code threw.
    Document(io::OutputStream<char>& stream, Format format, int callerUncaught);
    void closeUnlessUnwinding(int callerUncaught);
    bool unwinding(int callerUncaught) const noexcept;

    io::OutputStream<char>& stream_;
    Format format_;
    int uncaught_;
    int callerUncaught_;
    std::uint32_t depth_ = 0;
    std::uint32_t nextId_ = 0;
    std::uint64_t serial_ = 0;
    bool pending_ = false;
    bool started_ = false;
    bool closed_ = false;
    std::array<Level, kMaxDepth + 1> levels_{};
};

template <class T> void Value::writeNumber(T value) {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "a number type");
    using Number =
        std::conditional_t<std::is_floating_point_v<T>,
                           std::conditional_t<std::is_same_v<T, float>, float, double>,
                           std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>;
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(value)) {
            write(null);
            return;
        }
    }
    char text[numeric::detail::kMaxFormattedLength<Number>];
    const auto length = numeric::detail::formatNumber<char>(text, static_cast<Number>(value));
    writePreformattedNumber(std::string_view(text, length));
}

} // namespace korvane::utils::json::encoder
