/*
 * Offers the bytes to the system until all are taken, going on after partial writes, and returns
 * false at the first failure, when some of them may already be out.
 */
#include "platform/StandardOutput.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>

#include <unistd.h>
#endif

namespace korvane::plugins::webService {

bool writeToStandardOutput(std::string_view bytes) noexcept {
#if defined(_WIN32)
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        return false;
    }
    while (!bytes.empty()) {
        DWORD written = 0;
        // A DWORD has 32 bits, so longer text goes out in pieces of at most 0x40000000 bytes.
        const DWORD size =
            static_cast<DWORD>(bytes.size() < 0x40000000 ? bytes.size() : 0x40000000);
        if (!WriteFile(output, bytes.data(), size, &written, nullptr)) {
            return false;
        }
        bytes.remove_prefix(written);
    }
#else
    while (!bytes.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        // A signal came before anything was written, so the same bytes are offered again.
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as failure too, or the loop might never end.
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
#endif
    return true;
}

} // namespace korvane::plugins::webService
