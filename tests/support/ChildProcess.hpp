#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane::test {

// One of our programs (korvane-host, korvane-token) as a child process whose standard output and
// standard error are collected while it runs. The destructor stops it (a stop request, then a
// hard kill if it hangs), so no test leaves a process behind, even when it fails.
//
//   ChildProcess host("korvane-host", {"/tmp/x/model.json"});
//   host.waitForError("ready", std::chrono::seconds(30));
//   ...
//   int status = host.stop();   // exit status, or 128 + signal
//
// A stop request is SIGTERM on POSIX systems. On Windows it sets korvane-host's stop event
// ("Local\korvane-host-stop-PID"); a process without one is killed at once.
class ChildProcess {
public:
    // Starts the program of that name in the build's bin folder with the arguments.
    ChildProcess(std::string_view program, const std::vector<std::string>& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The system's process id.
    long pid() const;

    // Waits until standard error holds the text; false when the process ended or the time ran
    // out first.
    bool waitForError(std::string_view text, std::chrono::milliseconds timeout);
    // Waits until the process has ended by itself and all its output has been collected; its
    // exit status, or nothing when the time ran out.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    // Asks the process to stop and returns at once. Only the first request is sent: on Windows a
    // second one could find the stop event already gone while the process ends, and kill it.
    void requestStop();
    // Asks the process to stop and waits for the end (a hard kill after a generous grace
    // period); returns the exit status, or 128 + signal number on POSIX systems. Once stopped,
    // later calls return the same status.
    int stop();

    // What the process has written so far.
    std::string standardOutput() const;
    std::string standardError() const;

private:
    // Platform parts: the exit status once the process has ended, the stop request and the hard
    // kill.
    std::optional<int> exitStatus();
    void sendStopRequest();
    void kill();
    void closeProcess();

    // Called by the reader threads.
    void received(int stream, const char* bytes, std::size_t size);
    void streamClosed();
    std::optional<int> reap(std::chrono::milliseconds timeout);

#ifdef _WIN32
    void* process_ = nullptr;
    unsigned long processId_ = 0;
#else
    int pid_ = -1;
#endif
    std::optional<int> status_;
    bool stopRequested_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    int openStreams_ = 2;
    std::vector<std::thread> readers_;
};

} // namespace korvane::test
