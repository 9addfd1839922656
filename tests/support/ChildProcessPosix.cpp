#include "ChildProcess.hpp"

#include "support/ProgramCommand.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace korvane::test {
namespace {

// How long a stopped process may take to end before it is killed; generous for sanitizer builds.
constexpr std::chrono::seconds kStopGrace{30};

void closePipe(int (&fds)[2]) {
    close(fds[0]);
    close(fds[1]);
}

} // namespace

ChildProcess::ChildProcess(std::string_view name, const std::vector<std::string>& arguments) {
    const std::string program = std::string(KORVANE_BIN_DIR) + "/" + std::string(name);
    std::vector<std::string> command = programCommand(program, arguments);
    std::vector<char*> argv;
    for (std::string& word : command)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    if (pipe2(err, O_CLOEXEC) != 0) {
        const int error = errno;
        closePipe(out);
        throw std::system_error(error, std::generic_category(), "pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        throw std::system_error(spawned, std::generic_category(), "starting " + program);
    }
    reader_ = std::thread([this, outFd = out[0], errFd = err[0]] { collect(outFd, errFd); });
}

ChildProcess::~ChildProcess() {
    stop();
    reader_.join();
}

void ChildProcess::collect(int outFd, int errFd) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                const std::lock_guard lock(mutex_);
                (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
        changed_.notify_all();
    }
    for (const pollfd& fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

bool ChildProcess::waitForError(std::string_view text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return err_.find(text) != std::string::npos || closed_;
    }) && err_.find(text) != std::string::npos;
}

std::optional<int> ChildProcess::reap(std::chrono::milliseconds timeout) {
    if (status_)
        return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t result = waitpid(pid_, &status, WNOHANG);
        if (result == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // The process has ended, but its last output may still sit in the pipes: wait until
            // the reader has drained them, so callers see everything it wrote.
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, kStopGrace, [&] { return closed_; });
            return status_;
        }
        if (result < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "waitpid");
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    return reap(timeout);
}

int ChildProcess::stop() {
    if (status_)
        return *status_;
    kill(pid_, SIGTERM);
    if (const auto status = reap(kStopGrace))
        return *status;
    kill(pid_, SIGKILL);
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
