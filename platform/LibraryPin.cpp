#include "platform/LibraryPin.hpp"

// Says which C++ library this is.
#include <version>

#if defined(_WIN32) && defined(_LIBCPP_VERSION)
#include <windows.h>
#endif

namespace korvane::plugins::webService {

// A libc++abi linked into a DLL keeps each thread's exception state in a fiber-local slot whose
// destructor is in the DLL. A thread of the host that called into the plug-in and saw an
// exception runs that destructor when it ends, which may be after the host has unloaded the
// plug-in: so the DLL stays until the process ends, and unloading it does nothing. (With a
// shared C++ run time, as GCC's on Windows, nothing of the kind is left behind.)
void keepLibraryLoaded() noexcept {
#if defined(_WIN32) && defined(_LIBCPP_VERSION)
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&keepLibraryLoaded), &self);
#endif
}

} // namespace korvane::plugins::webService
