#include "audit/AccessLog.hpp"

#include "audit/AuditLog.hpp"
#include "audit/AuditRecord.hpp"
#include "audit/JsonLinesFile.hpp"
#include "platform/LibraryPin.hpp"
#include "platform/Paths.hpp"
#include "platform/StandardOutput.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

namespace korvane::plugins::webService {

namespace {

// What the writer writes in one call at most, unless one line is longer.
constexpr std::size_t kBatchBytes = 64 * 1024;

void toStandardOutput(const std::string& lines) {
    writeToStandardOutput(lines);
}

} // namespace

struct AccessLog::State {
    State(AuditLogSettings settings, LogLine log, Output output)
        : settings(std::move(settings)), log(std::move(log)),
          output(output ? std::move(output) : Output(toStandardOutput)),
          cells(std::make_unique<Cell[]>(kQueuedLines)), file(this->settings.file) {
        for (std::size_t i = 0; i < kQueuedLines; ++i) {
            cells[i].sequence.store(i, std::memory_order_relaxed);
        }
        batch.reserve(kBatchBytes);
    }

    // The queue, a ring of cells each marked with the position it waits for (a bounded queue of
    // many writers after Dmitry Vyukov's): a request claims a position with one compare-and-swap,
    // moves its line into the cell and marks it full; only the writer's thread takes lines out.
    struct Cell {
        std::atomic<std::size_t> sequence;
        std::string line;
    };
    static_assert((kQueuedLines & (kQueuedLines - 1)) == 0, "positions wrap by a mask");
    static constexpr std::size_t kMask = kQueuedLines - 1;

    bool push(std::string& line) noexcept {
        const std::size_t bytes = line.size();
        if (queuedBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes > kQueuedBytes) {
            queuedBytes.fetch_sub(bytes, std::memory_order_relaxed);
            return false;
        }
        std::size_t at = enqueueAt.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells[at & kMask];
            const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
            if (sequence == at) {
                if (enqueueAt.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) {
                    cell.line = std::move(line);
                    cell.sequence.store(at + 1, std::memory_order_release);
                    break;
                }
            } else if (sequence < at) {
                // The cell still holds the line of a lap before: the queue is full.
                queuedBytes.fetch_sub(bytes, std::memory_order_relaxed);
                return false;
            } else {
                at = enqueueAt.load(std::memory_order_relaxed);
            }
        }
        if (asleep.exchange(false)) {
            wake.notify_one();
        }
        return true;
    }

    // The writer's: whether the cell at the position holds its line.
    bool holdsLine(std::size_t at) const noexcept {
        return cells[at & kMask].sequence.load(std::memory_order_acquire) == at + 1;
    }

    // The writer's: writes what waits at the queue's head in one call, as much as the batch (or
    // the file until it rotates) takes, the first line always; false when nothing waits. The
    // lines stay in the queue, counted against its bound, until they are written.
    bool writeSome() noexcept {
        if (!holdsLine(dequeueAt))
            return false;
        std::size_t lines = 0;
        try {
            std::size_t room = kBatchBytes;
            if (!settings.file.empty())
                room = std::min(room, fileRoom(cells[dequeueAt & kMask].line.size()));
            const std::string* text = &cells[dequeueAt & kMask].line;
            if (text->size() > room) {
                lines = 1;
            } else {
                batch.clear();
                while (lines < kQueuedLines && holdsLine(dequeueAt + lines)) {
                    const std::string& line = cells[(dequeueAt + lines) & kMask].line;
                    if (lines > 0 && batch.size() + line.size() > room)
                        break;
                    batch.append(line);
                    ++lines;
                }
                text = &batch;
            }
            write(*text);
        } catch (...) {
            // No memory for the report of a failure: the lines are lost all the same.
            lines = std::max<std::size_t>(lines, 1);
        }
        release(lines);
        return true;
    }

    // How many bytes the file takes after a first line of `first` bytes, rotating it first
    // when that line would make it pass its size; the first line is written whatever it holds.
    std::size_t fileRoom(std::size_t first) {
        if (file.isOpen() && file.size() + first > settings.maxBytes) {
            if (const std::error_code error = file.rotate(settings.keep))
                reportFailure("cannot be rotated: " + error.message());
        }
        // Opened now, so that its size is known; one that cannot be opened fails the write.
        if (!file.isOpen() && file.open())
            return first;
        const std::uint64_t left =
            settings.maxBytes > file.size() ? settings.maxBytes - file.size() : 0;
        return static_cast<std::size_t>(std::max<std::uint64_t>(left, first));
    }

    // The writer's: gives back the cells of the lines at the queue's head.
    void release(std::size_t lines) noexcept {
        for (std::size_t i = 0; i < lines; ++i) {
            Cell& cell = cells[dequeueAt & kMask];
            queuedBytes.fetch_sub(cell.line.size(), std::memory_order_relaxed);
            cell.line = std::string();
            cell.sequence.store(dequeueAt + kQueuedLines, std::memory_order_release);
            ++dequeueAt;
        }
    }

    void run() noexcept {
        for (;;) {
            while (writeSome()) {
            }
            std::unique_lock lock(mutex);
            written = dequeueAt;
            if (stopping && enqueueAt.load() == dequeueAt) {
                // Under the lock, as close() and flush() read it.
                ended = true;
                progress.notify_all();
                return;
            }
            progress.notify_all();
            asleep.store(true);
            if (enqueueAt.load() != dequeueAt || stopping) {
                asleep.store(false);
                continue;
            }
            // A request that came between the look at the queue and the wait finds the writer
            // asleep and wakes it; if that wake-up comes before the wait, the timeout does.
            wake.wait_for(lock, std::chrono::milliseconds(100));
            asleep.store(false);
        }
    }

    void write(const std::string& text) {
        if (settings.file.empty()) {
            output(text);
            return;
        }
        if (const auto failure = file.append(text)) {
            reportFailure("cannot be written: " + *failure);
            return;
        }
        if (failing) {
            failing = false;
            if (log)
                log("access log \"" + utf8Text(settings.file) + "\" is written again");
        }
    }

    void reportFailure(const std::string& reason) {
        if (failing)
            return;
        failing = true;
        if (log)
            log("access log \"" + utf8Text(settings.file) + "\" " + reason);
    }

    const AuditLogSettings settings;
    const LogLine log;
    const Output output;

    std::unique_ptr<Cell[]> cells;
    std::atomic<std::size_t> enqueueAt{0};
    std::atomic<std::size_t> queuedBytes{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<bool> asleep{false};
    std::atomic<bool> closed{false};
    // The writer's own.
    std::size_t dequeueAt = 0;
    JsonLinesFile file;
    std::string batch;
    bool failing = false;

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable progress;
    // Under the mutex: the positions written so far, and the writer's end.
    std::size_t written = 0;
    bool stopping = false;
    bool ended = false;
};

AccessLog::AccessLog(AuditLogSettings settings, LogLine log, Output output)
    : state_(std::make_shared<State>(std::move(settings), std::move(log), std::move(output))),
      writer_([state = state_] { state->run(); }) {}

AccessLog::~AccessLog() {
    close();
}

std::string AccessLog::line(const AccessEntry& entry, std::chrono::system_clock::time_point time) {
    std::string text = "{\"time\":\"" + rfc3339Milliseconds(time) + "\"";
    const auto member = [&text](std::string_view name, std::string_view value) {
        if (value.empty())
            return;
        text.append(",\"").append(name).append("\":");
        appendJsonString(text, value);
    };
    member("client", entry.client);
    member("method", entry.method);
    member("path", entry.path);
    member("query", entry.query);
    text.append(",\"status\":").append(std::to_string(entry.status));
    text.append(",\"bytes\":").append(std::to_string(entry.bytes));
    // Microseconds: short requests are told apart, and the figure stays a whole number.
    text.append(",\"micros\":")
        .append(std::to_string(
            std::chrono::duration_cast<std::chrono::microseconds>(entry.duration).count()));
    if (entry.events)
        text.append(",\"events\":").append(std::to_string(*entry.events));
    member("sub", entry.subject);
    member("refusal", entry.refusal);
    member("detail", entry.detail);
    if (!entry.certificateThumbprint.empty())
        text.append(",\"clientCertificate\":")
            .append(clientCertificateJson(entry.certificateSubject, entry.certificateThumbprint));
    text.append("}\n");
    return text;
}

void AccessLog::write(const AccessEntry& entry) noexcept {
    State& state = *state_;
    if (state.closed.load(std::memory_order_relaxed))
        return;
    try {
        std::string text = line(entry, std::chrono::system_clock::now());
        if (!state.push(text))
            state.dropped.fetch_add(1, std::memory_order_relaxed);
    } catch (...) {
        // Out of memory: the line is lost, the request is answered all the same.
        state.dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

std::uint64_t AccessLog::dropped() const noexcept {
    return state_->dropped.load(std::memory_order_relaxed);
}

void AccessLog::flush() {
    State& state = *state_;
    const std::size_t target = state.enqueueAt.load();
    state.wake.notify_one();
    std::unique_lock lock(state.mutex);
    state.progress.wait(lock, [&] { return state.written >= target || state.ended; });
}

void AccessLog::close() {
    if (!writer_.joinable())
        return;
    State& state = *state_;
    state.closed.store(true);
    bool ended = false;
    {
        std::unique_lock lock(state.mutex);
        state.stopping = true;
        state.wake.notify_one();
        ended = state.progress.wait_for(lock, kCloseWait, [&] { return state.ended; });
    }
    if (ended) {
        writer_.join();
        return;
    }
    // Its output blocks it (a standard output nobody reads): it ends when the output takes its
    // line, if ever, and the plug-in's code stays loaded for it until then.
    keepLibraryLoadedForThreads();
    writer_.detach();
}

} // namespace korvane::plugins::webService
