/*
 * Starts one of the build's programs with its output and error streams on pipes, then polls, stops
 * or kills it through its process handle. The constructor builds the command line, creates the
 * pipes and the process, and gives each pipe's reading end to a reader that passes bytes to
 * received() and reports the end with streamClosed(). The handle and the id are set before the
 * readers start. The later calls depend on them, so closeProcess() has to come after the last
 * exitStatus() or kill().
 */
#include "support/ChildProcess.hpp"

#include <windows.h>

#include <string>
#include <system_error>

namespace korvane::test {
namespace {

// Reads GetLastError() itself, so it must directly follow the call it judges: another Win32 call
// in between could replace the code.
void check(bool ok, const std::string& action) {
    if (!ok)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), action);
}

std::wstring widen(const std::string& utf8) {
    if (utf8.empty())
        return {};
    // The first call only measures. The length is passed explicitly, so no terminator is counted:
    // the two UTF-8 bytes of "é" give a size of 1.
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
    return wide;
}

// One argument quoted so that the C run-time's command-line parser gives it back unchanged:
// backslashes are literal except before a double quote.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring result = L"\"";
    for (auto it = argument.begin();; ++it) {
        std::size_t backslashes = 0;
        for (; it != argument.end() && *it == L'\\'; ++it)
            ++backslashes;
        if (it == argument.end()) {
            result.append(backslashes * 2, L'\\');
            break;
        }
        // Before a double quote the backslashes are doubled and one more escapes the quote, so one
        // backslash becomes 1 * 2 + 1 = 3. Before any other character their number stays the same.
        result.append(*it == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        result.push_back(*it);
    }
    result.push_back(L'"');
    return result;
}

struct Pipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
};

// A pipe whose writing end the child inherits.
Pipe inheritablePipe() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Pipe pipe;
    check(CreatePipe(&pipe.read, &pipe.write, &inherit, 0), "CreatePipe");
    // The security attributes make both ends inheritable; this takes the reading end back, so that
    // the child does not hold a reader of its own output.
    SetHandleInformation(pipe.read, HANDLE_FLAG_INHERIT, 0);
    return pipe;
}

} // namespace

ChildProcess::ChildProcess(std::string_view name, const std::vector<std::string>& arguments) {
    const std::wstring program =
        widen(std::string(KORVANE_BIN_DIR) + "/" + std::string(name) + ".exe");
    std::wstring commandLine = quoted(program);
    for (const std::string& argument : arguments)
        commandLine.append(L" ").append(quoted(widen(argument)));

    const Pipe out = inheritablePipe();
    const Pipe err = inheritablePipe();
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = out.write;
    startup.hStdError = err.write;
    PROCESS_INFORMATION started{};
    const bool ok = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started);
    // Saved before the CloseHandle calls, which may overwrite it.
    const DWORD error = GetLastError();
    // The child has its own copies of the writing ends. While this process kept one open, ReadFile
    // would not report the end of the stream after the child exits, and the readers would wait
    // forever.
    CloseHandle(out.write);
    CloseHandle(err.write);
    if (input != INVALID_HANDLE_VALUE)
        CloseHandle(input);
    if (!ok) {
        CloseHandle(out.read);
        CloseHandle(err.read);
        throw std::system_error(static_cast<int>(error), std::system_category(),
                                "starting " + std::string(name));
    }
    CloseHandle(started.hThread);
    process_ = started.hProcess;
    processId_ = started.dwProcessId;
    // Anonymous pipes cannot be waited on together: one reader per stream.
    const auto read = [this](int stream, HANDLE pipe) {
        char buffer[4096];
        DWORD count = 0;
        while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0)
            received(stream, buffer, count);
        CloseHandle(pipe);
        streamClosed();
    };
    readers_.emplace_back(read, 1, out.read);
    readers_.emplace_back(read, 2, err.read);
}

long ChildProcess::pid() const {
    return static_cast<long>(processId_);
}

std::optional<int> ChildProcess::exitStatus() {
    // A wait of 0 ms only polls. Asking the handle rather than the exit code keeps a program that
    // exits with 259 (STILL_ACTIVE) from looking as if it still ran.
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    check(GetExitCodeProcess(process_, &code), "GetExitCodeProcess");
    return static_cast<int>(code);
}

void ChildProcess::sendStopRequest() {
    const std::wstring name = L"Local\\korvane-host-stop-" + std::to_wstring(processId_);
    if (const HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str())) {
        SetEvent(event);
        CloseHandle(event);
    } else {
        kill();
    }
}

// The status a POSIX system reports for SIGKILL, so tests read the same number everywhere.
void ChildProcess::kill() {
    // Termination is asynchronous: exitStatus() may still be empty right after this call, and
    // gives 137 once the process has ended this way.
    TerminateProcess(process_, 128 + 9);
}

void ChildProcess::closeProcess() {
    CloseHandle(process_);
}

} // namespace korvane::test
