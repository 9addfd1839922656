// The kit's callback slots: a request's callback runs on the thread where it came, in one of at
// most kCallbackSlots slots; the others wait, oldest first, for the next that frees.
#include "libhttp/Kit.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <new>

namespace net = boost::asio;
using boost::system::error_code;
using korvane::libhttp::Session;

std::size_t httplib_context::waitingForSlot() {
    std::lock_guard lock(queueMutex_);
    return queue_.size();
}

bool httplib_context::dispatch(std::shared_ptr<Session> session, Step step) {
    if (step == Step::check) {
        Job job{std::move(session), step};
        call(job);
        return false;
    }
    if (slotsInUse_.fetch_add(1, std::memory_order_acquire) >= kCallbackSlots) {
        slotsInUse_.fetch_sub(1, std::memory_order_relaxed);
        std::unique_lock lock(queueMutex_);
        // Taken again under the mutex: a slot given back since is not missed.
        if (slotsInUse_.fetch_add(1, std::memory_order_acquire) >= kCallbackSlots) {
            slotsInUse_.fetch_sub(1, std::memory_order_relaxed);
            queue_.push_back({std::move(session), step});
            return true;
        }
    }
    run({std::move(session), step});
    return false;
}

bool httplib_context::withdraw(const Session& session) {
    std::lock_guard lock(queueMutex_);
    const auto queued = std::find_if(queue_.begin(), queue_.end(),
                                     [&](const Job& job) { return job.session.get() == &session; });
    if (queued == queue_.end()) {
        return false;
    }
    queue_.erase(queued);
    return true;
}

void httplib_context::call(Job& job) {
    if (job.session->closed()) {
        // Closed while it waited (made room for another, or the kit stops): nobody would get the
        // answer.
        return;
    }
    korvane::libhttp::Exchange& exchange = job.session->exchange();
    httplib_connection connection{*this, *job.session, exchange};
    const bool checking = job.step == Step::check;
    exchange.setChecking(checking);
    korvane::libhttp::IoThreads::enterCallback();
    korvane::libhttp::Next next = korvane::libhttp::Next::unanswered;
    std::exception_ptr error;
    try {
        // Without head checks a body still on its way is simply read.
        next = checking && !headChecks() ? korvane::libhttp::Next::readBody
                                         : connection.call(handler_, checking);
    } catch (...) {
        error = std::current_exception();
    }
    korvane::libhttp::IoThreads::leaveCallback();
    exchange.setChecking(false);
    if (error) {
        job.session->fail(error);
    } else if (checking) {
        job.session->checked(next == korvane::libhttp::Next::answered);
    } else if (next == korvane::libhttp::Next::streaming) {
        job.session->streamAnswer();
    } else {
        job.session->finish(next == korvane::libhttp::Next::answered);
    }
}

void httplib_context::run(Job job) {
    call(job);
    job.session.reset();

    std::unique_lock lock(queueMutex_);
    if (queue_.empty() || stopping_) {
        slotsInUse_.fetch_sub(1, std::memory_order_release);
        return;
    }
    // The slot goes on to the oldest waiting request, on its own connection's strand.
    const Job& next = queue_.front();
    try {
        net::post(next.session->executor(), [this, next]() mutable { run(std::move(next)); });
    } catch (const std::bad_alloc&) {
        // The request keeps its place; the slot waits for the next callback to end.
        drops_.record(korvane::libhttp::Drop::outOfMemory, "");
        slotsInUse_.fetch_sub(1, std::memory_order_release);
        return;
    }
    queue_.pop_front();
}
