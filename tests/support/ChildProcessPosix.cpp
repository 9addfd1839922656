/*
 * Starts a program with posix_spawnp and gathers its two output streams through pipes. A single
 * reader thread passes the bytes to received and reports each end of file to streamClosed, which
 * is what lets reap finish. Signals and waitpid do the rest, working on the process id set by the
 * constructor.
 */
#include "support/ChildProcess.hpp"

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

void closePipe(int (&fds)[2]) {
    close(fds[0]);
    close(fds[1]);
}

} // namespace

ChildProcess::ChildProcess(std::string_view name, const std::vector<std::string>& arguments) {
    const std::string program = std::string(KORVANE_BIN_DIR) + "/" + std::string(name);
    std::vector<std::string> command = programCommand(program, arguments);
    std::vector<char*> argv;
    // argv points into these strings, so command must stay unchanged until the spawn.
    for (std::string& word : command)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int out[2];
    int err[2];
    // O_CLOEXEC keeps the original descriptors out of started programs; the copies made by dup2
    // below lack the flag and survive.
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    if (pipe2(err, O_CLOEXEC) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        closePipe(out);
        throw std::system_error(error, std::generic_category(), "pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, the reader would never see end of file.
    close(out[1]);
    close(err[1]);
    // posix_spawnp returns the error number instead of setting errno. No destructor runs after a
    // throw here, so the read ends are closed by hand.
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        throw std::system_error(spawned, std::generic_category(), "starting " + program);
    }
    pid_ = pid;
    // One reader for both pipes.
    readers_.emplace_back([this, outFd = out[0], errFd = err[0]] {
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
                // Also reached on a hangup without data, where read returns 0 and the stream is
                // closed.
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    received(i + 1, buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(fds[i].fd);
                    // poll skips negative descriptors, so the other pipe can go on alone.
                    fds[i].fd = -1;
                    --open;
                    streamClosed();
                }
            }
        }
        // Finds something open only after poll has failed; reporting it keeps reap from waiting
        // for streams nobody reads.
        for (const pollfd& fd : fds)
            if (fd.fd >= 0) {
                close(fd.fd);
                streamClosed();
            }
    });
}

long ChildProcess::pid() const {
    return pid_;
}

// waitpid yields 0 while the process runs and hands out the status just once, so reap stores it
// and does not ask again. Exit code 3 gives 3, SIGKILL (9) gives 137.
std::optional<int> ChildProcess::exitStatus() {
    int status = 0;
    pid_t result;
    do
        result = waitpid(pid_, &status, WNOHANG);
    while (result < 0 && errno == EINTR);
    if (result < 0)
        throw std::system_error(errno, std::generic_category(), "waitpid");
    if (result != pid_)
        return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ChildProcess::sendStopRequest() {
    ::kill(pid_, SIGTERM);
}

// The :: is needed, as the member of the same name hides the system function.
void ChildProcess::kill() {
    ::kill(pid_, SIGKILL);
}

// Nothing is left to release: waitpid has collected the process and the reader has closed the
// pipes.
void ChildProcess::closeProcess() {}

} // namespace korvane::test
