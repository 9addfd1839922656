/*
 * Turns the platform's stop notices into something one thread can block on. On Windows a named
 * event collects console events and requests from other processes; on POSIX the signals are
 * blocked, then collected by sigwait.
 */
#include "stop_request.hpp"

#ifdef _WIN32
#include <windows.h>

#include <stdexcept>
#include <string>
#else
#include <signal.h>
#endif

namespace korvane::runner {

#ifdef _WIN32
namespace {

HANDLE stopEvent = nullptr;

BOOL WINAPI onConsoleEvent(DWORD) {
    // Windows calls this on a thread of its own, so it only sets the event that wait() blocks on.
    SetEvent(stopEvent);
    return TRUE;
}

} // namespace

StopRequest::StopRequest() {
    const std::wstring name = L"Local\\korvane-host-stop-" + std::to_wstring(GetCurrentProcessId());
    // Manual reset: a request arriving before wait() is kept, and the event stays set.
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    if (!stopEvent)
        throw std::runtime_error("cannot create the stop event: error " +
                                 std::to_string(GetLastError()));
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopRequest::~StopRequest() {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    CloseHandle(stopEvent);
    stopEvent = nullptr;
}

void StopRequest::wait() {
    WaitForSingleObject(stopEvent, INFINITE);
}
#else
namespace {

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

} // namespace

StopRequest::StopRequest() {
    const sigset_t signals = stopSignals();
    // Once blocked, an early signal stays pending until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

StopRequest::~StopRequest() = default;

void StopRequest::wait() {
    const sigset_t signals = stopSignals();
    int signal = 0;
    sigwait(&signals, &signal);
}
#endif

} // namespace korvane::runner
