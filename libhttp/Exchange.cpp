#include "libhttp/Exchange.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

namespace korvane::libhttp {

namespace {

constexpr std::size_t kBodyStart = 4096;
// Buffers up to this size stay with the connection for its next request; larger ones go back.
constexpr std::size_t kKeptCapacity = 4096;

void shrink(std::string& text) {
    if (text.capacity() > kKeptCapacity) {
        std::string().swap(text);
    } else {
        text.clear();
    }
}

} // namespace

bool Exchange::takeBody(std::size_t bytes) {
    if (share_ == nullptr) {
        HeldBytes* const bounds[] = {&bodies_, &held_};
        return HeldBytes::takeAll(bounds, bytes);
    }
    HeldBytes* const bounds[] = {share_, &bodies_, &held_};
    return HeldBytes::takeAll(bounds, bytes);
}

void Exchange::giveBody(std::size_t bytes) {
    bodies_.give(bytes);
    giveAnswer(bytes);
}

bool Exchange::takeAnswer(std::size_t bytes) {
    if (share_ == nullptr) {
        return held_.take(bytes);
    }
    HeldBytes* const bounds[] = {share_, &held_};
    return HeldBytes::takeAll(bounds, bytes);
}

void Exchange::giveAnswer(std::size_t bytes) {
    if (share_ != nullptr) {
        share_->give(bytes);
    }
    held_.give(bytes);
}

void Exchange::release() {
    giveBody(bodyHeld_);
    giveAnswer(answerHeld_ + callbackHeld_);
    bodyHeld_ = 0;
    answerHeld_ = 0;
    callbackHeld_ = 0;
}

void Exchange::fail(const Refusal& refusal) {
    // Before anything is written the client learns why; after, half an answer would be mistaken
    // for a whole one, so none is sent and the connection closes.
    if (made_ == Made::byCallback) {
        made_ = Made::cutShort;
    } else {
        refuse(refusal);
    }
}

bool Exchange::hold(std::size_t bytes) {
    if (made_ == Made::byKit || made_ == Made::cutShort) {
        return false;
    }
    if (!takeAnswer(bytes)) {
        dropSpace();
        fail(kHeldBytesPassed);
        return false;
    }
    callbackHeld_ += bytes;
    return true;
}

void Exchange::letGo(std::size_t bytes) {
    bytes = std::min(bytes, callbackHeld_);
    giveAnswer(bytes);
    callbackHeld_ -= bytes;
}

void Exchange::setShare(HeldBytes& share) {
    const std::size_t holds = bodyHeld_ + answerHeld_ + callbackHeld_;
    if (share_ != nullptr) {
        share_->give(holds);
    }
    share.add(holds);
    share_ = &share;
}

bool Exchange::mayHold(std::size_t bytes) const {
    return (share_ == nullptr || share_->fits(bytes)) && bodies_.fits(bytes) && held_.fits(bytes);
}

void Exchange::begin() {
    release();
    parser_.emplace();
    shrink(body_);
    shrink(answer_);
    bodyFill_ = 0;
    bodyRead_ = 0;
    answerStart_ = 0;
    made_ = Made::nothing;
    checking_ = false;
}

Exchange::Body Exchange::decodeBody(std::string_view bytes, std::size_t limit,
                                    std::size_t& consumed) {
    consumed = 0;
    for (;;) {
        if (bodyFill_ == body_.size()) {
            if (body_.size() >= limit) {
                return Body::full;
            }
            // Grown as the body comes, so that a client that announces much and sends little
            // holds little.
            const long long announced = parser_->info().content_length;
            std::size_t size = std::max(kBodyStart, 2 * body_.size());
            if (announced >= 0) {
                size = std::min(size, static_cast<std::size_t>(announced));
            }
            size = std::min(size, limit);
            if (size > bodyHeld_) {
                if (!takeBody(size - bodyHeld_)) {
                    return Body::overBound;
                }
                bodyHeld_ = size;
            }
            body_.resize(size);
        }
        std::size_t produced = 0;
        const std::size_t used = parser_->putBody(bytes.substr(consumed), body_.data() + bodyFill_,
                                                  body_.size() - bodyFill_, produced);
        consumed += used;
        bodyFill_ += produced;
        if (parser_->refusal() != nullptr) {
            return Body::refused;
        }
        if (parser_->bodyDone()) {
            body_.resize(bodyFill_);
            return Body::done;
        }
        if (produced == 0 && bodyFill_ < body_.size()) {
            return Body::more;
        }
    }
}

int Exchange::take(std::size_t most, const char*& data, std::size_t& length) {
    if (checking_) {
        return HTTPLIB_BODY_PENDING;
    }
    if (made_ == Made::byKit) {
        return -1;
    }
    data = body_.data() + bodyRead_;
    length = std::min(most, bodyFill_ - bodyRead_);
    bodyRead_ += length;
    return 0;
}

int Exchange::read(char* buffer, std::size_t length) {
    const char* data = nullptr;
    const int refused = take(std::min<std::size_t>(length, INT_MAX), data, length);
    if (refused != 0) {
        return refused;
    }
    std::copy_n(data, length, buffer);
    return static_cast<int>(length);
}

int Exchange::readInPlace(const char*& data, std::size_t& length) {
    return take(SIZE_MAX, data, length);
}

void Exchange::releaseBody() {
    std::string().swap(body_);
    giveBody(bodyHeld_);
    bodyHeld_ = 0;
    bodyFill_ = 0;
    bodyRead_ = 0;
}

int Exchange::write(const char* data, std::size_t length) {
    if (made_ == Made::byKit || made_ == Made::cutShort) {
        return -1;
    }
    // An answer made in place and never sent (it failed half-way): this one replaces it.
    dropSpace();
    length = std::min<std::size_t>(length, INT_MAX);
    if (!takeAnswer(length)) {
        fail(kHeldBytesPassed);
        return -1;
    }
    try {
        answer_.append(data, length);
    } catch (const std::bad_alloc&) {
        giveAnswer(length);
        fail(kOutOfResources);
        return -1;
    }
    answerHeld_ += length;
    made_ = Made::byCallback;
    return static_cast<int>(length);
}

int Exchange::status() const {
    const std::string_view line = answer();
    if (line.size() < 13 || !line.starts_with("HTTP/1.") || line[8] != ' ' || line[12] != ' ') {
        return 0;
    }
    int code = 0;
    for (const char digit : line.substr(9, 3)) {
        if (digit < '0' || digit > '9') {
            return 0;
        }
        code = code * 10 + (digit - '0');
    }
    return code;
}

void Exchange::dropSpace() {
    if (made_ == Made::inPlace) {
        made_ = Made::nothing;
        giveAnswer(answerHeld_);
        answerHeld_ = 0;
        shrink(answer_);
    }
}

char* Exchange::answerSpace(std::size_t size) {
    if (made_ != Made::nothing && made_ != Made::inPlace) {
        return nullptr;
    }
    const std::size_t more = size > answerHeld_ ? size - answerHeld_ : 0;
    // Nothing of it has been sent: the client is told why instead.
    if (!takeAnswer(more)) {
        dropSpace();
        refuse(kHeldBytesPassed);
        return nullptr;
    }
    try {
        answer_.resize(size);
    } catch (const std::bad_alloc&) {
        giveAnswer(more);
        dropSpace();
        refuse(kOutOfResources);
        return nullptr;
    }
    answerHeld_ += more;
    made_ = Made::inPlace;
    return answer_.data();
}

int Exchange::answerRange(std::size_t start, std::size_t end) {
    if (made_ != Made::inPlace || start > end || end > answer_.size()) {
        return -1;
    }
    made_ = Made::byCallback;
    // What is cut off stays counted while the string keeps its memory.
    answer_.resize(end);
    answerStart_ = start;
    return static_cast<int>(std::min<std::size_t>(end - start, INT_MAX));
}

void Exchange::refuse(const Refusal& refusal) {
    if (made_ != Made::nothing) {
        return;
    }
    answerStart_ = 0;
    answer_ = "HTTP/1.1 " + std::string(refusal.status) +
              "\r\nContent-Length: " + std::to_string(refusal.message.size()) +
              "\r\nContent-Type: text/plain;charset=utf-8\r\n" + refusal.headers +
              "Connection: close\r\n\r\n" + refusal.message;
    made_ = Made::byKit;
}

void Exchange::endAnswer(bool close) {
    // An answer made in place and never sent is no answer.
    if (made_ == Made::inPlace) {
        made_ = Made::cutShort;
    }
    if (made_ == Made::cutShort) {
        shrink(answer_);
        return;
    }
    if (!close || made_ == Made::byKit) {
        return;
    }
    constexpr std::string_view kClose = "Connection: close\r\n";
    const std::size_t lineEnd = answer_.find("\r\n", answerStart_);
    if (lineEnd == std::string::npos) {
        return;
    }
    if (answerStart_ >= kClose.size()) {
        // Room in front of an answer made in place: the status line moves into it, so that a
        // large answer is not copied for one header line.
        char* const start = answer_.data() + answerStart_;
        const std::size_t line = lineEnd + 2 - answerStart_;
        std::memmove(start - kClose.size(), start, line);
        std::copy(kClose.begin(), kClose.end(), start - kClose.size() + line);
        answerStart_ -= kClose.size();
        return;
    }
    answer_.insert(lineEnd + 2, kClose);
}

} // namespace korvane::libhttp
