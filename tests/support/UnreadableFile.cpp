#include "support/UnreadableFile.hpp"

#include "support/TemporaryFolder.hpp"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <fstream>
#endif

namespace korvane::test {

#ifdef _WIN32
namespace {

bool underWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

} // namespace

UnreadableFile::UnreadableFile() {
    if (underWine()) {
        // Wine reports the Linux read error as an invalid argument.
        pathText_ = "Z:\\proc\\self\\mem";
        readError_ = std::generic_category().message(EINVAL);
        return;
    }
    folder_ = makeTemporaryFolder("korvane-unreadable-");
    const std::filesystem::path path = folder_ / "locked.pem";
    std::ofstream(path) << "-----BEGIN CERTIFICATE-----\n";
    pathText_ = utf8Text(path);
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot open " + pathText_);
    OVERLAPPED whole{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                    MAXDWORD, &whole)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        throw std::system_error(static_cast<int>(error), std::system_category(),
                                "cannot lock " + pathText_);
    }
    lockedFile_ = file;
    // The C run-time reports a read refused by another process's lock as "Permission denied".
    readError_ = std::generic_category().message(EACCES);
}

UnreadableFile::~UnreadableFile() {
    if (lockedFile_)
        CloseHandle(lockedFile_);
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}
#else
UnreadableFile::UnreadableFile()
    : pathText_("/proc/self/mem"), readError_(std::generic_category().message(EIO)) {}

UnreadableFile::~UnreadableFile() = default;
#endif

} // namespace korvane::test
