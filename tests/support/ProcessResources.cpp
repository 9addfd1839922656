/*
 * Counts the open descriptors and threads of a process by its id. On Windows both counts come from
 * system-wide lists, filtered by the owning process; elsewhere they are the numbers of entries in
 * the process's directories under /proc. The functions keep no counts between calls, so a caller
 * compares two results of its own, taken the same way.
 */
#include "support/ProcessResources.hpp"

#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <vector>
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace korvane::test {

#ifdef _WIN32

namespace {

// The system's handle table as NtQuerySystemInformation gives it (SystemExtendedHandleInformation):
// a count, then one entry per open handle of every process.
constexpr ULONG kSystemExtendedHandleInformation = 64;
// Negative as a LONG, like other NTSTATUS errors, so the loop has to test for it before the
// general check for status < 0.
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

// The system writes this layout, so field order and widths must stay as they are, here and in
// HandleEntry. On 64-bit Windows the head takes 16 bytes and each entry 40.
struct HandleTableHead {
    ULONG_PTR count;
    ULONG_PTR reserved;
};

struct HandleEntry {
    PVOID object;
    ULONG_PTR processId;
    ULONG_PTR handle;
    ULONG access;
    USHORT creatorBackTraceIndex;
    USHORT objectType;
    ULONG attributes;
    ULONG reserved;
};

using QuerySystemInformation = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);

QuerySystemInformation querySystemInformation() {
    const FARPROC found =
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation");
    if (found == nullptr) {
        throw std::runtime_error("ntdll has no NtQuerySystemInformation");
    }
    return reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void (*)()>(found));
}

} // namespace

long currentProcessId() {
    return static_cast<long>(GetCurrentProcessId());
}

// GetProcessHandleCount would be the plain way, but Wine answers it with 0 for every process;
// the system's handle table is counted alike on Windows and under Wine.
std::size_t openDescriptorCount(long pid) {
    // Looked up on the first call and kept; if the lookup throws, the next call tries it again.
    static const QuerySystemInformation query = querySystemInformation();
    std::vector<unsigned char> table(1 << 20);
    LONG status;
    // The table's size is not known beforehand and changes as processes run, so the buffer doubles
    // until the table fits. The first 1048576 bytes hold (1048576 - 16) / 40 = 26214 entries on
    // 64-bit Windows.
    while ((status = query(kSystemExtendedHandleInformation, table.data(),
                           static_cast<ULONG>(table.size()), nullptr)) == kInfoLengthMismatch) {
        table.resize(table.size() * 2);
    }
    if (status < 0) {
        throw std::runtime_error("cannot read the system's handle table");
    }
    const auto& head = *reinterpret_cast<const HandleTableHead*>(table.data());
    const auto* entries = reinterpret_cast<const HandleEntry*>(table.data() + sizeof head);
    return static_cast<std::size_t>(
        std::count_if(entries, entries + head.count, [pid](const HandleEntry& entry) {
            return entry.processId == static_cast<ULONG_PTR>(pid);
        }));
}

std::size_t threadCount(long pid) {
    // A thread snapshot covers the whole system whatever process id is passed, which is why the
    // loop compares each entry's owner.
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot take a snapshot of the system's threads");
    }
    std::size_t count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        count += entry.th32OwnerProcessID == static_cast<DWORD>(pid) ? 1 : 0;
    }
    CloseHandle(snapshot);
    return count;
}

#else

namespace {

std::size_t entriesIn(const std::string& directory) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        throw std::runtime_error("cannot list " + directory);
    }
    std::size_t count = 0;
    // The entries "." and ".." are counted as well, and listing this process's own fd directory
    // also counts the descriptor opendir holds. These extras are the same on each call, so
    // differences between counts stay exact: 3 descriptors of another process give 5, and one more
    // gives 6.
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count;
}

} // namespace

long currentProcessId() {
    return static_cast<long>(getpid());
}

std::size_t openDescriptorCount(long pid) {
    return entriesIn("/proc/" + std::to_string(pid) + "/fd");
}

std::size_t threadCount(long pid) {
    return entriesIn("/proc/" + std::to_string(pid) + "/task");
}

#endif

} // namespace korvane::test
