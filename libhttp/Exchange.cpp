/*
 * Holds the body and the answer of one request at a time and keeps their memory counted against
 * shared bounds. Bytes are taken from the bounds before a buffer grows, and bodyHeld_, answerHeld_
 * and callbackHeld_ remember what has to be given back. The state in made_ decides who may still
 * write: the callback's answer and the kit's refusal exclude each other, and refuse() acts only
 * while nothing is made. begin() must run before the parser is used, and endAnswer() comes after
 * the callback and before the answer is sent.
 */
#include "libhttp/Exchange.hpp"

#include "libhttp/HttpsKit.hpp"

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
        // clear() would keep the capacity; swapping with an empty string frees it.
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
    // The share is asked first, so a client that has used up its own is refused before the bounds
    // common to all are touched.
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

// Also run by the destructor, so the HeldBytes objects, the share included, must outlive the
// exchange. Zeroing the counts keeps a second call from giving the same bytes back twice.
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
        // Space not yet sent is dropped first, which puts made_ back to nothing, so that fail()
        // can still answer with the refusal.
        dropSpace();
        fail(kHeldBytesPassed);
        return false;
    }
    callbackHeld_ += bytes;
    return true;
}

void Exchange::letGo(std::size_t bytes) {
    // Giving back more than was held would wrap the unsigned counters: after hold(100), letGo(150)
    // gives back 100.
    bytes = std::min(bytes, callbackHeld_);
    giveAnswer(bytes);
    callbackHeld_ -= bytes;
}

void Exchange::setShare(HeldBytes& share) {
    // Only the share changes hands. The bounds in held_ and bodies_ have counted these bytes since
    // they were taken and stay as they are.
    const std::size_t holds = bodyHeld_ + answerHeld_ + callbackHeld_;
    if (share_ != nullptr) {
        share_->give(holds);
    }
    share.add(holds);
    share_ = &share;
}

bool Exchange::mayHold(std::size_t bytes) const {
    // A snapshot: other connections may take the room right after, so decodeBody() can still end
    // in overBound.
    return (share_ == nullptr || share_->fits(bytes)) && bodies_.fits(bytes) && held_.fits(bytes);
}

void Exchange::begin() {
    // The share and the client's address are left alone, so they carry over to the next request on
    // the connection.
    release();
    state_.reset();
    parser_.emplace();
    shrink(body_);
    shrink(answer_);
    bodyFill_ = 0;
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
            // Doubles from 4096, capped by the announced length and the limit: an announced 10000
            // grows the buffer to 4096, 8192 and then 10000. A negative length sets no cap.
            std::size_t size = std::max(kBodyStart, 2 * body_.size());
            if (announced >= 0) {
                size = std::min(size, static_cast<std::size_t>(announced));
            }
            size = std::min(size, limit);
            if (size > bodyHeld_) {
                if (!takeBody(size - bodyHeld_)) {
                    return Body::overBound;
                }
                // Counted before the resize, so that if the allocation throws, release() still
                // gives back exactly what was taken.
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
            // Cut to the decoded bytes, but bodyHeld_ stays at the larger size, as the string
            // keeps its memory.
            body_.resize(bodyFill_);
            return Body::done;
        }
        // Nothing came out although there was room, so the parser needs more input. After any
        // output the loop goes round again, growing the buffer if it is full.
        if (produced == 0 && bodyFill_ < body_.size()) {
            return Body::more;
        }
    }
}

RequestBody Exchange::body() const {
    if (checking_) {
        return {RequestBody::State::pending};
    }
    if (made_ == Made::byKit) {
        return {RequestBody::State::gone};
    }
    return {RequestBody::State::whole, std::string_view(body_.data(), bodyFill_)};
}

void Exchange::releaseBody() {
    // The memory is really freed here, whatever its size, before its bytes are given back to the
    // bounds.
    std::string().swap(body_);
    giveBody(bodyHeld_);
    bodyHeld_ = 0;
    bodyFill_ = 0;
}

bool Exchange::append(std::size_t size, const Answer& answer) {
    if (!takeAnswer(size)) {
        refuse(kHeldBytesPassed);
        return false;
    }
    try {
        const std::size_t at = answer_.size();
        answer_.resize(at + size);
        frameHead(answer, answer_.data() + at);
        if (!answer.omitBody && !answer.body.empty()) {
            // The body goes at the very end, right behind the head, which fills exactly the
            // headSize() bytes before it.
            std::memcpy(answer_.data() + answer_.size() - answer.body.size(), answer.body.data(),
                        answer.body.size());
        }
    } catch (const std::bad_alloc&) {
        // These bytes are not in answerHeld_ yet, so release() would not return them.
        giveAnswer(size);
        refuse(kOutOfResources);
        return false;
    }
    answerHeld_ += size;
    made_ = Made::byCallback;
    return true;
}

std::size_t Exchange::answer(const Answer& answer) {
    if (made_ != Made::nothing && made_ != Made::inPlace) {
        return 0;
    }
    const std::size_t head = headSize(answer);
    const std::size_t size = head + (answer.omitBody ? 0 : answer.body.size());
    if (made_ == Made::inPlace) {
        const char* const space = answer_.data();
        const bool inSpace = !answer.omitBody && answer.body.data() >= space + head &&
                             answer.body.data() + answer.body.size() <= space + answer_.size();
        if (inSpace) {
            // What is cut off stays counted while the string keeps its memory.
            const std::size_t start = static_cast<std::size_t>(answer.body.data() - space) - head;
            frameHead(answer, answer_.data() + start);
            made_ = Made::byCallback;
            answer_.resize(start + size);
            answerStart_ = start;
            return size;
        }
        // Made elsewhere, or in the space without room for its head: the space is given up for
        // a copy.
        std::string copy(answer.omitBody ? std::string_view() : answer.body);
        dropSpace();
        Answer moved = answer;
        moved.body = copy;
        return append(size, moved) ? size : 0;
    }
    return append(size, answer) ? size : 0;
}

int Exchange::status() const {
    const std::string_view line = answer();
    // In "HTTP/1.1 200 OK" the spaces are at 8 and 12 and the code is at 9 to 11.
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
    // A repeated call pays only for growth: 1000 and then 1500 takes 500 more, and a smaller size
    // takes nothing. The resize may move the string, so a pointer from an earlier call is no
    // longer good.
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
        // Only the new part is returned here; dropSpace() returns what earlier calls had counted
        // in answerHeld_.
        giveAnswer(more);
        dropSpace();
        refuse(kOutOfResources);
        return nullptr;
    }
    answerHeld_ += more;
    made_ = Made::inPlace;
    return answer_.data();
}

void Exchange::refuse(const Refusal& refusal) {
    if (made_ != Made::nothing) {
        return;
    }
    // The kit's own answers always close the connection, and have always said so last.
    const std::string last = std::string(refusal.headers) + "Connection: close";
    const Answer answer{.status = refusal.status,
                        .contentType = "text/plain;charset=utf-8",
                        .lastHeaders = last,
                        .body = refusal.message};
    answerStart_ = 0;
    // Not taken from the bounds, so a refusal can go out even when they are full.
    answer_.resize(headSize(answer) + refusal.message.size());
    frameHead(answer, answer_.data());
    std::copy(refusal.message.begin(), refusal.message.end(),
              answer_.end() - static_cast<std::ptrdiff_t>(refusal.message.size()));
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
    // The kit's own answer already carries the header from refuse().
    if (!close || made_ == Made::byKit) {
        return;
    }
    insertAfterStatus("Connection: close\r\n");
}

void Exchange::announceChunked() {
    // A refusal by the kit is a whole body with a Content-Length, so it must not be marked as
    // chunked.
    if (made_ == Made::byCallback) {
        insertAfterStatus("Transfer-Encoding: chunked\r\n");
    }
}

void Exchange::insertAfterStatus(std::string_view line) {
    const std::size_t lineEnd = answer_.find("\r\n", answerStart_);
    if (lineEnd == std::string::npos) {
        return;
    }
    if (answerStart_ >= line.size()) {
        // Room in front of an answer made in place: the status line moves into it, so that a
        // large answer is not copied for one header line.
        char* const start = answer_.data() + answerStart_;
        const std::size_t status = lineEnd + 2 - answerStart_;
        // With start at 80, a 17-byte status line and a 19-byte header, the status line moves to
        // 61, the header fills 78 to 96 and the rest stays at 97. memmove is needed because a
        // status line longer than the header overlaps its old place.
        std::memmove(start - line.size(), start, status);
        std::copy(line.begin(), line.end(), start - line.size() + status);
        answerStart_ -= line.size();
        return;
    }
    answer_.insert(lineEnd + 2, line);
}

} // namespace korvane::libhttp
