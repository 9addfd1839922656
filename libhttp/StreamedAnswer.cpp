#include "libhttp/StreamedAnswer.hpp"

#include "libhttp/Session.hpp"

#include <boost/asio/post.hpp>

#include <charconv>
#include <new>
#include <string_view>
#include <utility>

namespace korvane::libhttp {

namespace {

// A written buffer larger than this is let go rather than kept for the next bytes.
constexpr std::size_t kKeptCapacity = 4096;

} // namespace

StreamedAnswer::StreamedAnswer(std::weak_ptr<Session> session, Strands::Strand strand,
                               HeldBytes& held, std::shared_ptr<Client> client, std::size_t bound,
                               std::shared_ptr<StreamListener> listener)
    : session_(std::move(session)), strand_(std::move(strand)), held_(held),
      client_(std::move(client)), bound_(bound), listener_(std::move(listener)) {}

bool StreamedAnswer::canTake() {
    const std::lock_guard lock(mutex_);
    if (ended_ || closing_) {
        return false;
    }
    if (queued_.size() + writing_ >= bound_) {
        wanted_ = true;
        return false;
    }
    return true;
}

bool StreamedAnswer::send(std::string bytes) {
    const std::lock_guard lock(mutex_);
    if (ended_ || closing_) {
        return false;
    }
    if (bytes.empty()) {
        // An empty chunk would end the body.
        return true;
    }
    // Each send is one chunk: its size in hex, the bytes, CR LF.
    char sizeLine[20];
    const std::size_t digits = static_cast<std::size_t>(
        std::to_chars(sizeLine, sizeLine + 16, bytes.size(), 16).ptr - sizeLine);
    sizeLine[digits] = '\r';
    sizeLine[digits + 1] = '\n';
    const std::size_t size = digits + 2 + bytes.size() + 2;
    HeldBytes* const bounds[] = {&client_->bytes, &held_};
    if (!HeldBytes::takeAll(bounds, size)) {
        return false;
    }
    const std::size_t before = queued_.size();
    try {
        queued_.reserve(before + size);
        queued_.append(sizeLine, digits + 2).append(bytes).append("\r\n");
        if (wake()) {
            return true;
        }
    } catch (const std::bad_alloc&) {
        // Refused: the caller keeps what it meant to send.
    }
    queued_.resize(before);
    client_->bytes.give(size);
    held_.give(size);
    return false;
}

void StreamedAnswer::close() {
    const std::lock_guard lock(mutex_);
    if (ended_ || closing_) {
        return;
    }
    closing_ = true;
    try {
        // The last chunk, which ends the body. Without memory for it the connection still
        // closes, and the client sees the body cut short.
        constexpr std::string_view kLastChunk = "0\r\n\r\n";
        HeldBytes* const bounds[] = {&client_->bytes, &held_};
        if (HeldBytes::takeAll(bounds, kLastChunk.size())) {
            try {
                queued_.append(kLastChunk);
            } catch (const std::bad_alloc&) {
                client_->bytes.give(kLastChunk.size());
                held_.give(kLastChunk.size());
            }
        }
        wake();
    } catch (const std::bad_alloc&) {
        // The connection closes when it next looks: at the end of a write, or when the kit stops.
        woken_ = false;
    }
}

bool StreamedAnswer::wake() {
    if (!begun_ || woken_) {
        return true;
    }
    std::shared_ptr<Session> session = session_.lock();
    if (!session) {
        return false;
    }
    boost::asio::post(strand_, [session = std::move(session)] { session->streamMore(); });
    woken_ = true;
    return true;
}

void StreamedAnswer::begin() {
    const std::lock_guard lock(mutex_);
    begun_ = true;
}

StreamedAnswer::Take StreamedAnswer::take(std::string& out, bool& notify) {
    const std::lock_guard lock(mutex_);
    client_->bytes.give(writing_);
    held_.give(writing_);
    writing_ = 0;
    if (out.capacity() > kKeptCapacity) {
        std::string().swap(out);
    } else {
        out.clear();
    }
    if (!queued_.empty()) {
        out.swap(queued_);
        writing_ = out.size();
        woken_ = true;
        return Take::bytes;
    }
    woken_ = false;
    if (closing_) {
        return Take::closed;
    }
    notify = std::exchange(wanted_, false);
    return Take::nothing;
}

void StreamedAnswer::notifyWritable() {
    std::shared_ptr<StreamListener> listener;
    {
        const std::lock_guard lock(mutex_);
        listener = listener_;
    }
    if (listener) {
        listener->writable();
    }
}

void StreamedAnswer::end(StreamEnd why) noexcept {
    std::shared_ptr<StreamListener> listener;
    {
        const std::lock_guard lock(mutex_);
        if (ended_) {
            return;
        }
        ended_ = true;
        const std::size_t held = queued_.size() + writing_;
        client_->bytes.give(held);
        held_.give(held);
        std::string().swap(queued_);
        writing_ = 0;
        listener = std::move(listener_);
    }
    if (listener) {
        listener->gone(why);
    }
}

} // namespace korvane::libhttp
