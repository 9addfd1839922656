/*
 * Writes JSON straight to an output stream, with no tree of values in memory. A Document hands out
 * one Value slot at a time; a write claims it through beginWrite, and asObject or asArray opens a
 * level whose handle asks nextSlot for further slots. The handles share the Document's state by
 * pointer, so it must outlive them and stay in place. Moving on in an outer container closes the
 * inner ones, and a slot left unwritten becomes null.
 */
#include <korvane/utils/json/encoder.hpp>

#include "utf8_sequence.hpp"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace korvane::utils::json::encoder {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Whether text is one number token of the JSON grammar.
bool isJsonNumber(std::string_view text) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && isDigit(text[i]))
            ++i;
        return i > start;
    };
    if (i < text.size() && text[i] == '-')
        ++i;
    // A leading zero must stand alone: for "01" the scan stops after the zero, and the length
    // check at the end refuses the rest.
    if (i < text.size() && text[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits())
            return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == text.size();
}

} // namespace

void Value::write(bool value) {
    document_->beginWrite(*this);
    document_->stream_.write(value ? std::string_view("true") : std::string_view("false"));
}

void Value::write(Null) {
    document_->beginWrite(*this);
    document_->stream_.write("null");
}

void Value::write(const core::Uuid& uuid) {
    document_->beginWrite(*this);
    char text[core::Uuid::kTextLength + 2];
    text[0] = '"';
    *uuid.format(text + 1) = '"';
    document_->stream_.write(text, sizeof text);
}

void Value::write(core::TimePoint time, std::chrono::minutes utcOffset) {
    char text[core::kMaxTimePointTextLength + 2];
    const std::size_t length = core::formatTimePoint(text + 1, time, utcOffset);
    text[0] = '"';
    text[length + 1] = '"';
    document_->beginWrite(*this);
    document_->stream_.write(text, length + 2);
}

void Value::writeStringView(std::string_view text) {
    document_->beginWrite(*this);
    document_->writeString(text);
}

void Value::writePreformattedNumber(std::string_view number) {
    // Checked before beginWrite, so a refused text leaves the slot pending and the output
    // unchanged.
    if (!isJsonNumber(number))
        throw std::invalid_argument("\"" + std::string(number) + "\" is not a JSON number");
    document_->beginWrite(*this);
    document_->stream_.write(number);
}

Object Value::asObject() {
    document_->beginWrite(*this);
    const std::uint32_t id = document_->open(true);
    return Object(document_, document_->depth_, id);
}

Array Value::asArray() {
    document_->beginWrite(*this);
    const std::uint32_t id = document_->open(false);
    return Array(document_, document_->depth_, id);
}

// The moved-from handle loses its document, so closing it does nothing and adding to it throws.
Object::Object(Object&& other) noexcept
    : document_(std::exchange(other.document_, nullptr)), depth_(other.depth_), id_(other.id_) {}

// While an exception unwinds, the container stays open and no bracket is written, so cut-off
// output is not finished as if it were complete.
void Object::closeUnlessUnwinding(int callerUncaught) {
    if (document_ != nullptr && !document_->unwinding(callerUncaught))
        close();
}

Value Object::addMember(std::string_view name) {
    if (document_ == nullptr)
        throw std::logic_error("JSON object used after it was closed");
    return document_->nextSlot(depth_, id_, &name);
}

void Object::close() {
    if (document_ == nullptr)
        return;
    // Let go first, so a second close returns early. An outer container may have closed this one
    // already; if not, closing to the level above also ends whatever is still open inside.
    Document* document = std::exchange(document_, nullptr);
    if (document->isOpen(depth_, id_))
        document->closeTo(depth_ - 1);
}

Array::Array(Array&& other) noexcept
    : document_(std::exchange(other.document_, nullptr)), depth_(other.depth_), id_(other.id_) {}

void Array::closeUnlessUnwinding(int callerUncaught) {
    if (document_ != nullptr && !document_->unwinding(callerUncaught))
        close();
}

Value Array::addValue() {
    if (document_ == nullptr)
        throw std::logic_error("JSON array used after it was closed");
    return document_->nextSlot(depth_, id_, nullptr);
}

void Array::close() {
    if (document_ == nullptr)
        return;
    Document* document = std::exchange(document_, nullptr);
    if (document->isOpen(depth_, id_))
        document->closeTo(depth_ - 1);
}

Document::Document(io::OutputStream<char>& stream, Format format, int callerUncaught)
    : stream_(stream), format_(format), uncaught_(std::uncaught_exceptions()),
      callerUncaught_(callerUncaught) {}

void Document::closeUnlessUnwinding(int callerUncaught) {
    if (!unwinding(callerUncaught))
        close();
}

// Compares counts instead of asking whether an exception is in flight: a Document created during
// cleanup, with one exception already uncaught, still closes while the count stays at one. A rise
// in the caller's own count suffices too.
bool Document::unwinding(int callerUncaught) const noexcept {
    return std::uncaught_exceptions() > uncaught_ || callerUncaught > callerUncaught_;
}

Value Document::value() {
    if (started_)
        throw std::logic_error("top-level JSON value written twice");
    started_ = true;
    pending_ = true;
    return Value(this, ++serial_);
}

void Document::close() {
    if (closed_)
        return;
    // With no value asked for, this takes a slot that is never written, so an empty document comes
    // out as null.
    if (!started_)
        value();
    closeTo(0);
    if (pending_) {
        pending_ = false;
        stream_.write("null");
    }
    closed_ = true;
}

void Document::beginWrite(const Value& value) {
    // pending_ alone would let an old Value fill a newer slot; the serial ties the write to the
    // latest one handed out.
    if (!pending_ || value.serial_ != serial_)
        throw std::logic_error("JSON value written twice or after the document moved on");
    pending_ = false;
}

bool Document::isOpen(std::uint32_t depth, std::uint32_t id) const noexcept {
    // A closed level keeps its id in levels_ until the entry is reused, hence the depth test; the
    // id test catches a sibling that has taken the same depth.
    return depth_ >= depth && levels_[depth].id == id;
}

std::uint32_t Document::open(bool object) {
    if (depth_ == kMaxDepth)
        throw std::length_error("JSON nesting deeper than " + std::to_string(kMaxDepth) +
                                " levels");
    stream_.put(object ? '{' : '[');
    ++depth_;
    levels_[depth_] = Level{++nextId_, object, true};
    return nextId_;
}

void Document::closeTo(std::uint32_t depth) {
    while (depth_ > depth) {
        // An unwritten slot belongs to the innermost level, so its null must come before that
        // level's bracket.
        if (pending_) {
            pending_ = false;
            stream_.write("null");
        }
        const Level& level = levels_[depth_];
        // Lowered first so the bracket is indented like the line that opened it; an empty
        // container stays on one line.
        --depth_;
        if (format_ == Format::indented && !level.empty)
            newLine(depth_);
        stream_.put(level.object ? '}' : ']');
    }
}

Value Document::nextSlot(std::uint32_t depth, std::uint32_t id, const std::string_view* name) {
    if (!isOpen(depth, id))
        throw std::logic_error("JSON object or array used after it was closed");
    // Ends containers still open inside this one. If there were none, a pending slot is this
    // container's own last one: adding "a" and then "b" without writing "a" gives {"a":null,"b":
    // in compact form.
    closeTo(depth);
    if (pending_) {
        pending_ = false;
        stream_.write("null");
    }
    Level& level = levels_[depth];
    if (!level.empty)
        stream_.put(',');
    level.empty = false;
    if (format_ == Format::indented)
        newLine(depth);
    if (name != nullptr) {
        writeString(*name);
        stream_.put(':');
        if (format_ == Format::indented)
            stream_.put(' ');
    }
    pending_ = true;
    return Value(this, ++serial_);
}

void Document::newLine(std::uint32_t depth) {
    stream_.put('\n');
    for (std::uint32_t i = 0; i < depth; ++i)
        stream_.write("    ");
}

void Document::writeString(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    stream_.put('"');
    const char* p = text.data();
    const char* const end = p + text.size();
    // Start of the plain characters not yet written, so a stretch without escapes goes out in one
    // write.
    const char* run = p;
    while (p != end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        stream_.write(run, static_cast<std::size_t>(p - run));
        if (c >= 0x80) {
            std::size_t invalidLength = 0;
            const std::size_t length = string::detail::utf8Sequence(p, end, invalidLength);
            if (length != 0) {
                stream_.write(p, length);
                p += length;
            } else {
                // U+FFFD in UTF-8 takes the place of the ill-formed bytes. For E2 82 41 the
                // sequence breaks at the third byte, so invalidLength is 2, one replacement is
                // written and the letter A is kept.
                stream_.write("\xEF\xBF\xBD");
                p += invalidLength;
            }
        } else {
            switch (c) {
            case '"':
                stream_.write("\\\"");
                break;
            case '\\':
                stream_.write("\\\\");
                break;
            case '\b':
                stream_.write("\\b");
                break;
            case '\f':
                stream_.write("\\f");
                break;
            case '\n':
                stream_.write("\\n");
                break;
            case '\r':
                stream_.write("\\r");
                break;
            case '\t':
                stream_.write("\\t");
                break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0x0F]};
                stream_.write(escape, sizeof escape);
            }
            }
            ++p;
        }
        run = p;
    }
    stream_.write(run, static_cast<std::size_t>(p - run));
    stream_.put('"');
}

} // namespace korvane::utils::json::encoder
