#include "libhttp/StreamedAnswer.hpp"

#include "libhttp/Session.hpp"

#include <boost/asio/post.hpp>

#include <new>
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
    const std::size_t size = bytes.size();
    HeldBytes* const bounds[] = {&client_->bytes, &held_};
    if (!HeldBytes::takeAll(bounds, size)) {
        return false;
    }
    const std::size_t before = queued_.size();
    try {
        if (queued_.empty()) {
            queued_ = std::move(bytes);
        } else {
            queued_.append(bytes);
        }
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

void StreamedAnswer::end() noexcept {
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
        listener->gone();
    }
}

} // namespace korvane::libhttp
