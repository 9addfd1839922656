/*
 * Walks a JSON text once, front to back, straight from an input stream and without building a
 * tree. At most one value is pending: startValue looks at its first character and numbers it, and
 * reading or opening it consumes it. Open objects and arrays are kept in levels_, and asking one
 * for its next item first skips what the caller left unread inside it. Text is checked only when
 * the walk reaches it, so finish must be called to check the rest. Bad input throws with a
 * location, misuse of the walk throws std::logic_error.
 */
#include <korvane/utils/json/decoder.hpp>

#include "utf8_sequence.hpp"

#include <korvane/utils/string/utf.hpp>

#include <algorithm>
#include <string>

namespace korvane::utils::json::decoder {

struct Exception::Data {
    std::string description;
    std::string text;
    std::size_t messageStart;
};

Exception::Exception(const Location& location, std::string_view message) {
    auto data = std::make_shared<Data>();
    data->description = location.description;
    // Without a location no prefix is written, so messageStart is 0 and message() equals what().
    if (location) {
        data->text = data->description + " (line " + std::to_string(location.line) + "): ";
    }
    data->messageStart = data->text.size();
    data->text += message;
    location_ = location;
    // Must come before the move below, which leaves data empty.
    location_.description = data->description;
    data_ = std::move(data);
}

const char* Exception::what() const noexcept {
    return data_->text.c_str();
}

std::string_view Exception::message() const noexcept {
    return std::string_view(data_->text).substr(data_->messageStart);
}

void Value::throwRangeError() const {
    throwWithLocation(location_, std::out_of_range("number out of range"));
}

namespace {

const char* typeName(Value::Type type) {
    switch (type) {
    case Value::Type::null:
        return "null";
    case Value::Type::boolean:
        return "a Boolean";
    case Value::Type::number:
        return "a number";
    case Value::Type::string:
        return "a string";
    case Value::Type::array:
        return "an array";
    case Value::Type::object:
        return "an object";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new type is not handled.
    return "a value";
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Returns -1 for a character that is not a hex digit, which hex4 passes on as its own failure.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The value of four hex digits at p, or -1.
long hex4(const char* p) {
    // The caller must make sure that four bytes can be read at p. "00e9" gives 0, 0, 14, then 14 *
    // 16 + 9 = 233.
    long value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hexValue(p[i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Expects no surrogate and nothing above U+10FFFF; scanString replaces or combines surrogates
// before it calls this. U+00E9 takes the second branch and gives the bytes 0xC3 0xA9.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

// A firstLine of 0 is raised to 1, so line numbers start at 1 at the lowest.
Document::Document(io::InputStream<char>& stream, std::uint32_t firstLine)
    : stream_(stream), description_(stream.description()), position_(stream.readPosition()),
      end_(stream.readEnd()), syncPosition_(position_),
      line_(std::max<std::uint32_t>(firstLine, 1)) {}

// Adds the distance from syncPosition_ to the stream offset recorded for it, so position must
// point into the current buffer. The column is counted in bytes from 1: offset 12 on a line that
// starts at offset 10 is column 3.
Location Document::here(const char* position) const noexcept {
    const std::uint64_t offset = syncOffset_ + static_cast<std::uint64_t>(position - syncPosition_);
    return Location{description_, line_, static_cast<std::uint32_t>(offset - lineStart_ + 1),
                    offset};
}

void Document::syntaxError(const char* position, std::string_view message) const {
    throwWithLocation(here(position), std::runtime_error(std::string(message)));
}

void Document::unexpected(const char* position, std::string_view expected) const {
    std::string message;
    // The end must be tested first, as there is no byte to read at end_.
    if (position == end_) {
        message = "unexpected end of input";
    } else {
        const auto c = static_cast<unsigned char>(*position);
        // Only visible ASCII is quoted as a character; the rest, such as a line feed, is shown as
        // hex, here 0x0A.
        if (c > 0x20 && c < 0x7F) {
            message = "unexpected character '";
            message += static_cast<char>(c);
            message += '\'';
        } else {
            static constexpr char digits[] = "0123456789ABCDEF";
            message = "unexpected byte 0x";
            message += digits[c >> 4];
            message += digits[c & 0x0F];
        }
    }
    message += ", expected ";
    message += expected;
    syntaxError(position, message);
}

void Document::typeError(const Value& value, std::string_view expected) const {
    std::string message = "expected ";
    message += expected;
    message += ", found ";
    message += typeName(value.type_);
    // Uses the location stored in the value, which is where the value starts.
    throwWithLocation(value.location_, std::invalid_argument(message));
}

// Guards each read and open. serial_ grows with every startValue, so a Value kept from an earlier
// step no longer matches, and pending_ is false once the value was consumed.
void Document::checkCurrent(const Value& value) const {
    if (!pending_ || value.serial_ != serial_)
        throw std::logic_error("JSON value read twice or after the walk moved past it");
}

// The depth alone is not enough: in [[1],[2]] both inner arrays sit at depth 2, and only the id
// tells a handle to the first from the second. depth_ is tested first because an entry above it
// belongs to a level already closed.
void Document::checkLevel(std::uint32_t depth, std::uint32_t id) const {
    if (depth_ < depth || levels_[depth].id != id)
        throw std::logic_error("JSON object or array walked after the walk moved past it");
}

// Gives the stream the current position, asks for n readable bytes and reloads the buffer
// pointers. Callers must save or renew their own pointers into the buffer, as the old ones may no
// longer hold. Returns false when the input ends before n bytes, though fewer may still be there.
bool Document::refill(std::size_t n) {
    // Has to run before position_ and syncPosition_ are replaced, else the bytes consumed since
    // the last refill would be lost from later offsets.
    syncOffset_ += static_cast<std::uint64_t>(position_ - syncPosition_);
    stream_.setReadPosition(position_);
    const bool available = stream_.ensureBuffer(n);
    position_ = syncPosition_ = stream_.readPosition();
    end_ = stream_.readEnd();
    return available;
}

// Returns true with position_ on a byte that is not JSON whitespace, or false at the end of input.
// Control characters other than tab, line feed and carriage return stop it too, and the caller
// then rejects them.
bool Document::skipWhitespace() {
    for (;;) {
        while (position_ != end_) {
            const char c = *position_;
            if (static_cast<unsigned char>(c) > ' ')
                return true;
            if (c == '\n') {
                ++position_;
                ++line_;
                // Only a line feed starts a new line, so CR LF counts once.
                lineStart_ = syncOffset_ + static_cast<std::uint64_t>(position_ - syncPosition_);
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++position_;
            } else {
                return true;
            }
        }
        if (!refill(1))
            return false;
    }
}

// Picks the type from the first character alone and consumes nothing; a misspelt literal such as
// "tru" is found only when it is scanned. Callers must have skipped whitespace, so that position_
// has a byte.
void Document::startValue() {
    switch (*position_) {
    case '{':
        pendingType_ = Value::Type::object;
        break;
    case '[':
        pendingType_ = Value::Type::array;
        break;
    case '"':
        pendingType_ = Value::Type::string;
        break;
    case 't':
    case 'f':
        pendingType_ = Value::Type::boolean;
        break;
    case 'n':
        pendingType_ = Value::Type::null;
        break;
    default:
        if (*position_ != '-' && !isDigit(*position_))
            unexpected(position_, "a value");
        pendingType_ = Value::Type::number;
    }
    pending_ = true;
    ++serial_;
    pendingLocation_ = here(position_);
}

std::uint32_t Document::openContainer(bool object) {
    // Checked before depth_ grows, so levels_ is never indexed above kMaxDepth. Containers start
    // at depth 1; depth 0 stands for the top level.
    if (depth_ == kMaxDepth)
        syntaxError(position_, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    ++position_;
    ++depth_;
    levels_[depth_] = Level{++nextId_, object, true, false};
    pending_ = false;
    return nextId_;
}

// Consumes a pending value that is not a container. Skipped values pass through the same scanners
// as read ones, so malformed text still throws in parts the caller ignores.
void Document::consumeScalar() {
    pending_ = false;
    switch (pendingType_) {
    case Value::Type::string:
        ++position_;
        scanString(scratch_, false);
        break;
    case Value::Type::number:
        scanNumber();
        break;
    case Value::Type::boolean:
        scanLiteral(*position_ == 't' ? "true" : "false");
        break;
    default:
        scanLiteral("null");
    }
}

// Skips the pending value and closes the levels inside depth, so the walk of that level can
// go on.
void Document::skipToLevel(std::uint32_t depth) {
    // Uses a loop instead of recursion, so deep input costs no call stack. With depth 1 and [7,8]
    // pending, the array opens as level 2, each number is made pending and consumed in turn, and
    // the bracket brings depth_ back to 1.
    for (;;) {
        if (pending_) {
            if (pendingType_ == Value::Type::object || pendingType_ == Value::Type::array)
                openContainer(pendingType_ == Value::Type::object);
            else
                consumeScalar();
        }
        if (depth_ <= depth)
            return;
        advanceLevel(nullptr);
    }
}

// Moves to the next element of the innermost level. Returns false when the level ends (it is
// closed); else the element's value is pending and, for objects, its name is stored in *name
// (or only checked when name is null).
bool Document::advanceLevel(Name* name) {
    Level& level = levels_[depth_];
    const char closer = level.object ? '}' : ']';
    // The first item has no comma before it, and only here may the closer follow the opener
    // directly.
    if (level.first) {
        if (!skipWhitespace())
            unexpected(position_, level.object ? "a member name or '}'" : "a value or ']'");
        level.first = false;
        if (*position_ == closer) {
            ++position_;
            --depth_;
            return false;
        }
        if (level.object && *position_ != '"')
            unexpected(position_, "a member name or '}'");
    } else {
        if (!skipWhitespace() || (*position_ != ',' && *position_ != closer))
            unexpected(position_, level.object ? "',' or '}'" : "',' or ']'");
        if (*position_ == closer) {
            ++position_;
            --depth_;
            return false;
        }
        ++position_;
        // After a comma an item must follow. For an object the quote is tested here; in an array,
        // the bracket in [1,] is refused by startValue.
        if (!skipWhitespace() || (level.object && *position_ != '"'))
            unexpected(position_, level.object ? "a member name" : "a value");
    }
    if (level.object) {
        const Location nameLocation = here(position_);
        ++position_;
        if (name != nullptr) {
            // Each depth has its own buffer, so names inside a nested object do not overwrite the
            // name of the member that holds it. The strings are held by pointer because growth of
            // names_ would otherwise move them and break views into them.
            while (names_.size() <= depth_)
                names_.push_back(std::make_unique<std::string>());
            // When the stream is not stable the name is copied, so that it outlives refills made
            // while its value is being read.
            name->text_ = scanString(*names_[depth_], !stream_.isStable());
            name->location_ = nameLocation;
        } else {
            scanString(scratch_, false);
        }
        if (!skipWhitespace() || *position_ != ':')
            unexpected(position_, "':'");
        ++position_;
        if (!skipWhitespace())
            unexpected(position_, "a value");
    }
    startValue();
    return true;
}

// Reads a string from after its opening quote to after its closing quote. The result is a
// view into the input when the string is one run without escapes and copy is false; else it
// is built in scratch.
std::string_view Document::scanString(std::string& scratch, bool copy) {
    // segment marks the start of the bytes not yet in scratch. They must be flushed before a
    // refill, and before an escape is decoded, so that scratch keeps the order of the text.
    const char* segment = position_;
    bool copying = copy;
    if (copying)
        scratch.clear();
    // Moves the bytes since segment into scratch, before an escape or a refill.
    const auto flush = [&] {
        if (copying) {
            scratch.append(segment, position_);
        } else {
            // The first flush assigns, which drops what an earlier string left in scratch.
            scratch.assign(segment, position_);
            copying = true;
        }
    };
    for (;;) {
        const char* p = position_;
        // Runs over plain ASCII and stops at a byte that needs a decision: quote, backslash,
        // control character or the start of a multi-byte sequence.
        while (p != end_) {
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
                break;
            ++p;
        }
        position_ = p;
        if (p == end_) {
            flush();
            if (!refill(1))
                unexpected(position_, "'\"' to end the string");
            segment = position_;
            continue;
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            std::string_view text(segment, static_cast<std::size_t>(p - segment));
            if (copying) {
                scratch.append(text);
                text = scratch;
            }
            ++position_;
            return text;
        }
        if (c == '\\') {
            flush();
            if (end_ - position_ < 6)
                refill(6);
            if (end_ - position_ < 2)
                unexpected(end_, "an escape sequence");
            char32_t codePoint;
            switch (position_[1]) {
            case '"':
            case '\\':
            case '/':
                codePoint = static_cast<char32_t>(position_[1]);
                break;
            case 'b':
                codePoint = '\b';
                break;
            case 'f':
                codePoint = '\f';
                break;
            case 'n':
                codePoint = '\n';
                break;
            case 'r':
                codePoint = '\r';
                break;
            case 't':
                codePoint = '\t';
                break;
            case 'u': {
                const long value = end_ - position_ < 6 ? -1 : hex4(position_ + 2);
                if (value < 0)
                    syntaxError(position_, "invalid \\u escape, expected four hexadecimal digits");
                codePoint = static_cast<char32_t>(value);
                break;
            }
            default:
                syntaxError(position_, "invalid escape sequence in a string");
            }
            // Moves past the escape before a second half is looked for, so position_ then stands
            // where that half would begin.
            position_ += position_[1] == 'u' ? 6 : 2;
            if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
                // A surrogate pair stands for one code point; an unpaired half for U+FFFD.
                char32_t combined = string::detail::kReplacementCharacter;
                if (codePoint <= 0xDBFF) {
                    // Refilling is harmless here: all text before the escape is already in
                    // scratch, and segment is set again below.
                    if (end_ - position_ < 6)
                        refill(6);
                    if (end_ - position_ >= 6 && position_[0] == '\\' && position_[1] == 'u') {
                        const long low = hex4(position_ + 2);
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            // Each half carries ten bits. For D83D and DE00 this is 0x10000 +
                            // 0xF400 + 0x200 = 0x1F600.
                            combined = 0x10000 + ((codePoint - 0xD800) << 10) +
                                       static_cast<char32_t>(low - 0xDC00);
                            // Consumed only when it completes the pair. Otherwise the second
                            // escape stays in place and is decoded by itself in the next round.
                            position_ += 6;
                        }
                    }
                }
                codePoint = combined;
            }
            appendUtf8(scratch, codePoint);
            segment = position_;
            continue;
        }
        if (c < 0x20)
            syntaxError(p, "control character in a string, it must be escaped");
        const std::size_t length = string::detail::utf8SequenceLength(c);
        // A sequence may be split between two buffers. The text before it is flushed, then p and
        // segment are taken anew from the reloaded buffer.
        if (static_cast<std::size_t>(end_ - p) < length) {
            flush();
            refill(length);
            segment = p = position_;
        }
        std::size_t invalidLength = 0;
        if (string::detail::utf8Sequence(p, end_, invalidLength) == 0)
            syntaxError(p, "invalid UTF-8 in a string");
        // Valid bytes are only stepped over; they stay in the segment, so a string with UTF-8 but
        // no escape can still be a view into the input.
        position_ = p + length;
    }
}

// Checks the number grammar and returns the token as text, without converting it. It stops at the
// first byte that cannot continue the number, so in 12x the x is left for the next advanceLevel or
// finish to refuse.
std::string_view Document::scanNumber() {
    const char* start = position_;
    bool copying = false;
    // True when a byte is available at position_; keeps the token across a refill.
    const auto available = [&] {
        if (position_ != end_)
            return true;
        if (copying) {
            // If the buffer ends after "12" and the next begins with "34", scratch_ takes "12",
            // start moves to the new buffer, and the end of the function appends "34".
            scratch_.append(start, position_);
        } else {
            scratch_.assign(start, position_);
            copying = true;
        }
        const bool more = refill(1);
        start = position_;
        return more;
    };
    const auto digit = [&] { return available() && isDigit(*position_); };
    if (*position_ == '-')
        ++position_;
    if (!available())
        unexpected(position_, "a digit");
    if (*position_ == '0') {
        ++position_;
        // A zero must stand alone before the point or exponent: 0 and 0.5 pass, 012 does not.
        if (digit())
            syntaxError(position_, "leading zero in a number");
    } else if (isDigit(*position_)) {
        do
            ++position_;
        while (digit());
    } else {
        unexpected(position_, "a digit");
    }
    if (available() && *position_ == '.') {
        ++position_;
        if (!digit())
            unexpected(position_, "a digit after the decimal point");
        do
            ++position_;
        while (digit());
    }
    if (available() && (*position_ == 'e' || *position_ == 'E')) {
        ++position_;
        if (available() && (*position_ == '+' || *position_ == '-'))
            ++position_;
        if (!digit())
            unexpected(position_, "a digit in the exponent");
        do
            ++position_;
        while (digit());
    }
    // With no refill inside the token it is still whole in the buffer and needs no copy.
    if (!copying)
        return std::string_view(start, static_cast<std::size_t>(position_ - start));
    scratch_.append(start, position_);
    return scratch_;
}

void Document::scanLiteral(std::string_view literal) {
    if (static_cast<std::size_t>(end_ - position_) < literal.size())
        refill(literal.size());
    // Tested again because the refill may fall short at the end of input.
    if (static_cast<std::size_t>(end_ - position_) < literal.size() ||
        std::string_view(position_, literal.size()) != literal)
        syntaxError(position_, "invalid literal, expected true, false or null");
    position_ += literal.size();
}

// The type is checked before anything is consumed, so after a type error the value is still
// pending and can be read as what it is.
Object Document::openObject(const Value& value) {
    checkCurrent(value);
    if (value.type_ != Value::Type::object)
        typeError(value, "an object");
    const std::uint32_t id = openContainer(true);
    return Object(this, depth_, id, value.location_);
}

Array Document::openArray(const Value& value) {
    checkCurrent(value);
    if (value.type_ != Value::Type::array)
        typeError(value, "an array");
    const std::uint32_t id = openContainer(false);
    return Array(this, depth_, id, value.location_);
}

// The view points into the input or into scratch_, which later strings, skipped names and numbers
// reuse, so it must be used or copied before the walk goes on.
std::string_view Document::readString(const Value& value) {
    checkCurrent(value);
    if (value.type_ != Value::Type::string)
        typeError(value, "a string");
    pending_ = false;
    ++position_;
    return scanString(scratch_, false);
}

std::string_view Document::readNumber(const Value& value) {
    checkCurrent(value);
    if (value.type_ != Value::Type::number)
        typeError(value, "a number");
    pending_ = false;
    return scanNumber();
}

bool Document::readBoolean(const Value& value) {
    checkCurrent(value);
    if (value.type_ != Value::Type::boolean)
        typeError(value, "a Boolean");
    // Must be read first, as consumeScalar moves position_ past the literal.
    const bool result = *position_ == 't';
    consumeScalar();
    return result;
}

void Document::readNull(const Value& value) {
    checkCurrent(value);
    if (value.type_ != Value::Type::null)
        typeError(value, "null");
    consumeScalar();
}

void Document::begin(std::uint32_t depth, std::uint32_t id) {
    checkLevel(depth, id);
    // The text cannot be rewound, so a second walk over the same container is refused.
    if (levels_[depth].begun)
        throw std::logic_error("JSON object or array walked twice");
    levels_[depth].begun = true;
}

// The level check comes first, so a stale handle throws before anything is skipped. Skipping then
// finishes an unread value or a half-walked inner container, which leaves position_ right after
// the previous member.
bool Document::nextMember(std::uint32_t depth, std::uint32_t id, Member& member) {
    checkLevel(depth, id);
    skipToLevel(depth);
    if (!advanceLevel(&member.name))
        return false;
    member.value = pendingValue();
    return true;
}

bool Document::nextElement(std::uint32_t depth, std::uint32_t id, Value& value) {
    checkLevel(depth, id);
    skipToLevel(depth);
    if (!advanceLevel(nullptr))
        return false;
    value = pendingValue();
    return true;
}

Value Document::read() {
    if (started_)
        throw std::logic_error("top-level JSON value read twice");
    started_ = true;
    // A byte order mark may precede the text; it carries no meaning in UTF-8.
    if (end_ - position_ < 3)
        refill(3);
    if (end_ - position_ >= 3 && std::string_view(position_, 3) == "\xEF\xBB\xBF")
        position_ += 3;
    if (!skipWhitespace())
        unexpected(position_, "a value");
    startValue();
    return pendingValue();
}

// Skips the unread remainder, which also checks it, and accepts only whitespace after the
// top-level value. If the value was never read, it is started here first, so an empty text still
// throws.
void Document::finish() {
    if (!started_)
        read();
    skipToLevel(0);
    if (skipWhitespace())
        syntaxError(position_, "unexpected text after the JSON value");
    // The document advances its own position_, so the stream learns the final position only
    // through this call.
    stream_.setReadPosition(position_);
}

} // namespace korvane::utils::json::decoder
