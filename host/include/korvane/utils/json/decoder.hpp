#pragma once

#include <korvane/utils/io/input_stream.hpp>
#include <korvane/utils/numeric/parse_number.hpp>
#include <korvane/utils/tools/unique.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

// A streaming (pull) JSON decoder. The caller walks the text in document order; nothing is
// built in memory. A value that the caller does not read is skipped (and checked) when the
// walk goes on. Input must be strict RFC 8259 JSON in UTF-8; every error is thrown with the
// place where it was found:
//   io::MemoryInputStream<char> in(text.data(), text.data() + text.size());
//   decoder::Document document(in);
//   for (auto& member : document.readAsObject()) {
//       if (member.name == "port")
//           port = member.value.asNumber<std::uint16_t>();
//       else if (member.name == "names")
//           for (auto& element : member.value.asArray())
//               names.push_back(element.asString());
//   }
namespace korvane::utils::json::decoder {

class Document;
class Object;
class Array;
class String;

// A place in the input. line 0 means that there is no place; description is valid while the
// stream lives (or, in an Exception, while the exception lives).
struct Location {
    std::string_view description;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::uint64_t offset = 0;

    explicit operator bool() const noexcept { return line != 0; }
};

// An error at a place in some input. Deliberately not derived from std::exception: it is
// combined with a standard error type in detail::WrappedException, and a second
// std::exception base would make "catch (const std::exception&)" miss it.
class Exception {
public:
    Exception(const Location& location, std::string_view message);
    virtual ~Exception() = default;

    // The input's description, " (line N): " and the message.
    virtual const char* what() const noexcept;
    // The place; its description refers to a copy held by the exception.
    const Location& location() const noexcept { return location_; }
    // The message without the place.
    std::string_view message() const noexcept;

private:
    struct Data;
    std::shared_ptr<const Data> data_;
    Location location_;
};

namespace detail {

// An error E thrown together with its place: catchable as E (and through it as
// std::exception) and as Exception; what() gives the located text for both.
template <class E> class WrappedException : public E, public Exception {
public:
    WrappedException(const Location& location, const E& error)
        : E(error), Exception(location, error.what()) {}

    const char* what() const noexcept override { return Exception::what(); }
};

} // namespace detail

// Throws error with its place when location holds one, else error as it is.
template <class E> [[noreturn]] void throwWithLocation(const Location& location, E&& error) {
    using Error = std::decay_t<E>;
    if (location)
        throw detail::WrappedException<Error>(location, error);
    throw Error(std::forward<E>(error));
}

// Nesting deeper than this is refused, so deep input cannot exhaust a recursive caller.
inline constexpr std::uint32_t kMaxDepth = 256;

// A JSON value whose turn it is. Read it once, with the conversion that fits its type; the
// wrong one throws the decoder's type error (std::invalid_argument) at the value's place.
// Reading a value after the walk has moved past it is a logic error.
class Value {
public:
    enum class Type { null, boolean, number, string, array, object };

    // An unbound value (as held by an iterator at its end); reading it is a logic error.
    Value() = default;

    Type getType() const noexcept { return type_; }
    Object asObject() const;
    Array asArray() const;
    // The string's bytes (UTF-8), in any string type built from a char range; a
    // std::string_view stays valid until the walk goes on.
    template <class S = std::string> S asString() const;
    String asStringStream() const;
    bool asBoolean() const;
    void asNull() const;
    // The number's text, checked against the JSON grammar; valid until the walk goes on.
    std::string_view parseNumberString() const;
    // The number converted to an integer or floating-point type; a fraction or exponent
    // (for integers), or a value the type cannot hold, throws the range error.
    template <class T> T asNumber() const;
    // Throws the decoder's range error (std::out_of_range) at this value's place.
    [[noreturn]] void throwRangeError() const;
    const Location& location() const noexcept { return location_; }

private:
    friend class Document;
    Document& document() const;
    Value(Document* document, std::uint64_t serial, Type type, const Location& location) noexcept
        : document_(document), serial_(serial), type_(type), location_(location) {}

    Document* document_ = nullptr;
    std::uint64_t serial_ = 0;
    Type type_ = Type::null;
    Location location_;
};

// An object member's name; valid until the walk moves past the member.
class Name {
public:
    operator std::string_view() const noexcept { return text_; }
    std::string_view view() const noexcept { return text_; }
    std::string str() const { return std::string(text_); }
    bool empty() const noexcept { return text_.empty(); }
    std::size_t size() const noexcept { return text_.size(); }
    bool starts_with(std::string_view prefix) const noexcept { return text_.starts_with(prefix); }
    bool ends_with(std::string_view suffix) const noexcept { return text_.ends_with(suffix); }
    std::size_t find(std::string_view text, std::size_t position = 0) const noexcept {
        return text_.find(text, position);
    }
    std::size_t find(char c, std::size_t position = 0) const noexcept {
        return text_.find(c, position);
    }
    std::string_view substr(std::size_t position = 0,
                            std::size_t count = std::string_view::npos) const {
        return text_.substr(position, count);
    }
    const Location& location() const noexcept { return location_; }

    friend bool operator==(const Name& name, std::string_view text) noexcept {
        return name.text_ == text;
    }

private:
    friend class Document;
    std::string_view text_;
    Location location_;
};

struct Member {
    Name name;
    Value value;
};

// A JSON object being walked: its members come one at a time, in document order. It can be
// walked once.
class Object {
public:
    class Iterator {
    public:
        using value_type = Member;
        using difference_type = std::ptrdiff_t;

        Member& operator*() noexcept { return member_; }
        Member* operator->() noexcept { return &member_; }
        Iterator& operator++();
        friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
            return a.atEnd_ == b.atEnd_;
        }

    private:
        friend class Object;
        Iterator(const Object* object, bool atEnd) noexcept : object_(object), atEnd_(atEnd) {}

        const Object* object_;
        bool atEnd_;
        Member member_;
    };

    Iterator begin() const;
    Iterator end() const noexcept { return Iterator(this, true); }
    const Location& location() const noexcept { return location_; }

private:
    friend class Document;
    Object(Document* document, std::uint32_t depth, std::uint32_t id, const Location& location)
        : document_(document), depth_(depth), id_(id), location_(location) {}

    Document* document_;
    std::uint32_t depth_;
    std::uint32_t id_;
    Location location_;
};

// A JSON array being walked: its elements come one at a time, in order. It can be walked once.
class Array {
public:
    class Iterator {
    public:
        using value_type = Value;
        using difference_type = std::ptrdiff_t;

        Value& operator*() noexcept { return value_; }
        Value* operator->() noexcept { return &value_; }
        Iterator& operator++();
        friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
            return a.atEnd_ == b.atEnd_;
        }

    private:
        friend class Array;
        Iterator(const Array* array, bool atEnd) noexcept : array_(array), atEnd_(atEnd) {}

        const Array* array_;
        bool atEnd_;
        Value value_;
    };

    Iterator begin() const;
    Iterator end() const noexcept { return Iterator(this, true); }
    const Location& location() const noexcept { return location_; }

private:
    friend class Document;
    Array(Document* document, std::uint32_t depth, std::uint32_t id, const Location& location)
        : document_(document), depth_(depth), id_(id), location_(location) {}

    Document* document_;
    std::uint32_t depth_;
    std::uint32_t id_;
    Location location_;
};

// A JSON string read one byte at a time; valid until the walk goes on.
class String {
public:
    // The next byte (0..255), or -1 after the last.
    int next() noexcept {
        return position_ < text_.size() ? static_cast<unsigned char>(text_[position_++]) : -1;
    }

private:
    friend class Value;
    explicit String(std::string_view text) noexcept : text_(text) {}

    std::string_view text_;
    std::size_t position_ = 0;
};

// One JSON text on an input stream. The stream must outlive the document and everything read
// from it.
class Document : private tools::Unique {
public:
    explicit Document(io::InputStream<char>& stream, std::uint32_t firstLine = 1);

    // The top-level value; it can be taken once.
    Value read();
    Object readAsObject() { return read().asObject(); }
    Array readAsArray() { return read().asArray(); }
    // Skips what is left of the top-level value and requires that only whitespace follows.
    void finish();

private:
    friend class Value;
    friend class Object;
    friend class Array;

    struct Level {
        std::uint32_t id;
        bool object;
        bool first;
        bool begun;
    };

    Location here(const char* position) const noexcept;
    [[noreturn]] void syntaxError(const char* position, std::string_view message) const;
    [[noreturn]] void unexpected(const char* position, std::string_view expected) const;
    [[noreturn]] void typeError(const Value& value, std::string_view expected) const;
    void checkCurrent(const Value& value) const;
    void checkLevel(std::uint32_t depth, std::uint32_t id) const;

    bool refill(std::size_t n);
    bool skipWhitespace();
    void startValue();
    Value pendingValue() noexcept { return Value(this, serial_, pendingType_, pendingLocation_); }
    void skipToLevel(std::uint32_t depth);
    bool advanceLevel(Name* name);
    void consumeScalar();
    std::uint32_t openContainer(bool object);
    std::string_view scanString(std::string& scratch, bool copy);
    std::string_view scanNumber();
    void scanLiteral(std::string_view literal);

    Object openObject(const Value& value);
    Array openArray(const Value& value);
    std::string_view readString(const Value& value);
    std::string_view readNumber(const Value& value);
    bool readBoolean(const Value& value);
    void readNull(const Value& value);
    bool nextMember(std::uint32_t depth, std::uint32_t id, Member& member);
    bool nextElement(std::uint32_t depth, std::uint32_t id, Value& value);
    void begin(std::uint32_t depth, std::uint32_t id);

    io::InputStream<char>& stream_;
    std::string_view description_;
    const char* position_;
    const char* end_;
    // Absolute offset of syncPosition_, the read position the stream was last told about.
    const char* syncPosition_;
    std::uint64_t syncOffset_ = 0;
    std::uint64_t lineStart_ = 0;
    std::uint32_t line_;
    std::uint32_t depth_ = 0;
    std::uint32_t nextId_ = 0;
    std::uint64_t serial_ = 0;
    bool pending_ = false;
    bool started_ = false;
    Value::Type pendingType_ = Value::Type::null;
    Location pendingLocation_;
    std::array<Level, kMaxDepth + 1> levels_{};
    std::string scratch_;
    // Names that cannot be views into the input, one slot per depth, made only when needed;
    // each slot is allocated on its own so that growing the list leaves the names in place.
    std::vector<std::unique_ptr<std::string>> names_;
};

inline Document& Value::document() const {
    if (document_ == nullptr)
        throw std::logic_error("JSON value is not bound to a document");
    return *document_;
}

inline Object Value::asObject() const {
    return document().openObject(*this);
}
inline Array Value::asArray() const {
    return document().openArray(*this);
}
inline std::string_view Value::parseNumberString() const {
    return document().readNumber(*this);
}
inline bool Value::asBoolean() const {
    return document().readBoolean(*this);
}
inline void Value::asNull() const {
    document().readNull(*this);
}
inline String Value::asStringStream() const {
    return String(document().readString(*this));
}

template <class S> S Value::asString() const {
    const std::string_view text = document().readString(*this);
    if constexpr (std::is_constructible_v<S, const char*, std::size_t>)
        return S(text.data(), text.size());
    else
        return S(text.begin(), text.end());
}

template <class T> T Value::asNumber() const {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "a number type");
    const std::string_view text = parseNumberString();
    T result{};
    if (numeric::parseNumber(text, result) != std::errc{})
        throwRangeError();
    return result;
}

inline Object::Iterator Object::begin() const {
    document_->begin(depth_, id_);
    Iterator it(this, false);
    it.atEnd_ = !document_->nextMember(depth_, id_, it.member_);
    return it;
}

inline Object::Iterator& Object::Iterator::operator++() {
    atEnd_ = !object_->document_->nextMember(object_->depth_, object_->id_, member_);
    return *this;
}

inline Array::Iterator Array::begin() const {
    document_->begin(depth_, id_);
    Iterator it(this, false);
    it.atEnd_ = !document_->nextElement(depth_, id_, it.value_);
    return it;
}

inline Array::Iterator& Array::Iterator::operator++() {
    atEnd_ = !array_->document_->nextElement(array_->depth_, array_->id_, value_);
    return *this;
}

} // namespace korvane::utils::json::decoder
