#include "platform/LibraryPin.hpp"

// Says which C++ library this is.
#include <version>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace korvane::plugins::webService {

namespace {

#if defined(_WIN32)
void pin() noexcept {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&keepLibraryLoaded), &self);
}
#else
// A second reference to the loaded library that is never given back, and that makes the
// loader keep it at its last dlclose; for code linked into the program it changes nothing.
void pin() noexcept {
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&keepLibraryLoaded), &self) != 0 &&
        self.dli_fname != nullptr) {
        dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}
#endif

} // namespace

// A libc++abi linked into a DLL keeps each thread's exception state in a fiber-local slot whose
// destructor is in the DLL. A thread of the host that called into the plug-in and saw an
// exception runs that destructor when it ends, which may be after the host has unloaded the
// plug-in: so the DLL stays until the process ends, and unloading it does nothing. (With a
// shared C++ run time, as GCC's on Windows, nothing of the kind is left behind.)
void keepLibraryLoaded() noexcept {
#if defined(_WIN32) && defined(_LIBCPP_VERSION)
    pin();
#endif
}

void keepLibraryLoadedForThreads() noexcept {
    pin();
}

} // namespace korvane::plugins::webService
