/*
 * Gathers processor time, start time, memory, descriptor and thread counts of the running process,
 * with one implementation for Windows and one that reads /proc. A source's figures are set only
 * after it has answered, so one that does not answer leaves its own empty. Nothing is kept between
 * calls. The /proc reader takes most figures from a single line whose fields must be read in their
 * fixed order, and needs the boot time to turn a start tick into a date.
 */
#include "platform/ProcessFigures.hpp"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#endif

namespace korvane::plugins::webService {

#ifdef _WIN32

namespace {

// A FILETIME as a count of 100-nanosecond intervals.
std::uint64_t ticksOf(const FILETIME& time) {
    // The high half is widened first: shifting a 32-bit value by 32 bits would be undefined.
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The threads of this process, from a snapshot of the system's threads.
std::optional<std::uint64_t> threadCount() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    const DWORD self = GetCurrentProcessId();
    std::uint64_t count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless the structure's size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // The snapshot holds the threads of every process, so the owner decides which ones count.
        count += entry.th32OwnerProcessID == self ? 1 : 0;
    }
    CloseHandle(snapshot);
    return count;
}

} // namespace

ProcessFigures processFigures() noexcept {
    ProcessFigures figures;
    const HANDLE process = GetCurrentProcess();
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (GetProcessTimes(process, &creation, &exit, &kernel, &user)) {
        // Ten million intervals make a second: 15000000 kernel and 5000000 user ticks give 2.0.
        figures.cpuSeconds = static_cast<double>(ticksOf(kernel) + ticksOf(user)) / 1e7;
        // FILETIME counts from 1601; the Unix epoch is 11644473600 s later.
        constexpr std::uint64_t kEpoch = 116444736000000000ULL;
        // Subtracted as integers, since a double cannot hold a tick count since 1601 exactly.
        figures.startTime = static_cast<double>(ticksOf(creation) - kEpoch) / 1e7;
    }
    PROCESS_MEMORY_COUNTERS_EX memory{};
    // PrivateUsage exists only in the EX structure; the size passed tells the function which of
    // the two it fills.
    if (GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                             sizeof memory)) {
        figures.residentBytes = memory.WorkingSetSize;
        figures.virtualBytes = memory.PrivateUsage;
    }
    DWORD handles = 0;
    if (GetProcessHandleCount(process, &handles)) {
        figures.openDescriptors = handles;
    }
    figures.threads = threadCount();
    return figures;
}

#else

namespace {

// The fields of /proc/self/stat after the command name, which may hold spaces and parentheses.
std::optional<std::istringstream> statFields() {
    std::ifstream file("/proc/self/stat");
    std::string text;
    if (!std::getline(file, text)) {
        return std::nullopt;
    }
    // The last parenthesis ends the name even if the name has one itself: "7 (a) b) S 1" leaves "S
    // 1" once the parenthesis and the space after it are skipped.
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos) {
        return std::nullopt;
    }
    return std::istringstream(text.substr(end + 2));
}

// Seconds since the Unix epoch at which the system started (btime in /proc/stat).
std::optional<double> bootTime() {
    std::ifstream file("/proc/stat");
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with("btime ")) {
            return std::stod(line.substr(6));
        }
    }
    return std::nullopt;
}

} // namespace

ProcessFigures processFigures() noexcept {
    ProcessFigures figures;
    try {
        if (auto fields = statFields()) {
            // Fields 3 ... 24 of stat(5), counted from the state after the name.
            std::string state;
            unsigned long long skipped = 0, user = 0, system = 0, threads = 0, start = 0;
            unsigned long long virtualSize = 0, residentPages = 0;
            *fields >> state;
            // A negative field, such as the -1 of a process without a terminal, wraps in the
            // unsigned variable and does not make the stream fail.
            for (int field = 4; field <= 13; ++field) {
                *fields >> skipped;
            }
            *fields >> user >> system;
            for (int field = 16; field <= 19; ++field) {
                *fields >> skipped;
            }
            *fields >> threads >> skipped >> start >> virtualSize >> residentPages;
            // A failed extraction makes all later ones fail too, so this one test covers the whole
            // line.
            if (*fields) {
                const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
                const auto page = static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
                figures.cpuSeconds = static_cast<double>(user + system) / ticks;
                figures.threads = threads;
                figures.virtualBytes = virtualSize;
                figures.residentBytes = residentPages * page;
                if (const auto boot = bootTime()) {
                    // The start is in ticks after boot: with 100 ticks a second, 250 means 2.5 s
                    // after the boot time.
                    figures.startTime = *boot + static_cast<double>(start) / ticks;
                }
            }
        }
        std::error_code ec;
        std::uint64_t open = 0;
        for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
             it.increment(ec)) {
            ++open;
        }
        // An error also ends the loop, and a partial count must not be reported.
        if (!ec) {
            figures.openDescriptors = open;
        }
    } catch (...) {
        // Out of memory while reading: what was read is reported.
    }
    rlimit limit{};
    // No limit is not a number, so the figure stays empty then.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        figures.maxDescriptors = limit.rlim_cur;
    }
    return figures;
}

#endif

} // namespace korvane::plugins::webService
