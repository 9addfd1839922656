#include "support/ChildProcess.hpp"

namespace korvane::test {
namespace {

// How long a stopped process may take to end before it is killed; generous for sanitizer builds
// and Wine.
constexpr std::chrono::seconds kStopGrace{30};

} // namespace

ChildProcess::~ChildProcess() {
    stop();
    for (std::thread& reader : readers_)
        reader.join();
    closeProcess();
}

void ChildProcess::received(int stream, const char* bytes, std::size_t size) {
    {
        const std::lock_guard lock(mutex_);
        (stream == 1 ? out_ : err_).append(bytes, size);
    }
    changed_.notify_all();
}

void ChildProcess::streamClosed() {
    {
        const std::lock_guard lock(mutex_);
        --openStreams_;
    }
    changed_.notify_all();
}

bool ChildProcess::waitForError(std::string_view text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return err_.find(text) != std::string::npos || openStreams_ == 0;
    }) && err_.find(text) != std::string::npos;
}

std::optional<int> ChildProcess::reap(std::chrono::milliseconds timeout) {
    if (status_)
        return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if ((status_ = exitStatus())) {
            // The process has ended, but its last output may still sit in the pipes: wait until
            // the readers have drained them, so callers see everything it wrote.
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, kStopGrace, [&] { return openStreams_ == 0; });
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    return reap(timeout);
}

void ChildProcess::requestStop() {
    if (status_ || stopRequested_)
        return;
    stopRequested_ = true;
    sendStopRequest();
}

int ChildProcess::stop() {
    if (status_)
        return *status_;
    requestStop();
    if (const auto status = reap(kStopGrace))
        return *status;
    kill();
    return *reap(std::chrono::hours(1));
}

std::string ChildProcess::standardOutput() const {
    const std::lock_guard lock(mutex_);
    return out_;
}

std::string ChildProcess::standardError() const {
    const std::lock_guard lock(mutex_);
    return err_;
}

} // namespace korvane::test
