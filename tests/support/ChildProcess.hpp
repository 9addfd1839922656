#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane::test {

// One of our programs (korvane-host, korvane-token) as a child process whose standard output and
// standard error are collected while it runs. The destructor stops it (SIGTERM, then SIGKILL if
// it hangs), so no test leaves a process behind, even when it fails.
//
//   ChildProcess host("korvane-host", {"/tmp/x/model.json"});
//   host.waitForError("ready", std::chrono::seconds(30));
//   ...
//   int status = host.stop();   // exit status, or 128 + signal
class ChildProcess {
public:
    // Starts the program of that name in the build's bin folder with the arguments.
    ChildProcess(std::string_view program, const std::vector<std::string>& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until standard error holds the text; false when the process ended or the time ran
    // out first.
    bool waitForError(std::string_view text, std::chrono::milliseconds timeout);
    // Waits until the process has ended by itself and all its output has been collected; its
    // exit status, or nothing when the time ran out.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    // Sends SIGTERM and waits for the end (SIGKILL after a generous grace period); returns the
    // exit status, or 128 + signal number. Once stopped, later calls return the same status.
    int stop();

    // What the process has written so far.
    std::string standardOutput() const;
    std::string standardError() const;

private:
    void collect(int outFd, int errFd);
    std::optional<int> reap(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool closed_ = false;
    std::thread reader_;
};

} // namespace korvane::test
