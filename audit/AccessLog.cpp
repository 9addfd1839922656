#include "audit/AccessLog.hpp"

#include "audit/AuditLog.hpp"
#include "audit/AuditRecord.hpp"
#include "audit/RotatedFiles.hpp"
#include "platform/LibraryPin.hpp"
#include "platform/Paths.hpp"
#include "platform/StandardOutput.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

namespace korvane::plugins::webService {

namespace fs = std::filesystem;

namespace {

void toStandardOutput(const std::string& lines) {
    writeToStandardOutput(lines);
}

} // namespace

struct AccessLog::State {
    State(AuditLogSettings settings, LogLine log, Output output)
        : settings(std::move(settings)), log(std::move(log)),
          output(output ? std::move(output) : Output(toStandardOutput)),
          cells(std::make_unique<Cell[]>(kQueuedLines)) {
        for (std::size_t i = 0; i < kQueuedLines; ++i) {
            cells[i].sequence.store(i, std::memory_order_relaxed);
        }
    }
    ~State() {
        if (file != nullptr) {
            std::fclose(file);
        }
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

    // The writer's: the next line, when it is there.
    bool pop(std::string& line) noexcept {
        Cell& cell = cells[dequeueAt & kMask];
        if (cell.sequence.load(std::memory_order_acquire) != dequeueAt + 1) {
            return false;
        }
        line = std::move(cell.line);
        cell.line = std::string();
        cell.sequence.store(dequeueAt + kQueuedLines, std::memory_order_release);
        ++dequeueAt;
        queuedBytes.fetch_sub(line.size(), std::memory_order_relaxed);
        return true;
    }

    void run() noexcept {
        std::string line;
        for (;;) {
            while (pop(line)) {
                try {
                    writeLine(line);
                } catch (...) {
                    // No memory for the report of a failure: the line is lost all the same.
                }
            }
            std::unique_lock lock(mutex);
            written = dequeueAt;
            progress.notify_all();
            if (stopping && enqueueAt.load() == dequeueAt) {
                break;
            }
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
        ended = true;
        progress.notify_all();
    }

    void writeLine(const std::string& text) {
        if (settings.file.empty()) {
            output(text);
            return;
        }
        if (file != nullptr && size + text.size() > settings.maxBytes) {
            std::fclose(file);
            file = nullptr;
            if (const std::error_code error = rotateFiles(settings.file, settings.keep))
                reportFailure("cannot be rotated: " + error.message());
        }
        if (file == nullptr) {
            file = openForAppend(settings.file);
            if (file == nullptr) {
                reportFailure(std::string("cannot be written: ") + std::strerror(errno));
                return;
            }
            std::error_code error;
            size = fs::file_size(settings.file, error);
        }
        if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
            std::fclose(file);
            file = nullptr;
            reportFailure(std::string("cannot be written: ") + std::strerror(errno));
            return;
        }
        size += text.size();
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
    std::FILE* file = nullptr;
    std::uint64_t size = 0;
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
    member("sub", entry.subject);
    member("refusal", entry.refusal);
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
