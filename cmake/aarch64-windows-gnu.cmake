# Cross build for Windows on ARM64 with the Zig toolchain (clang 16, libc++ 16 and the mingw-w64
# run time for aarch64-windows-gnu). Programs built here run under Debian's arm64 Wine inside an
# arm64 Debian root, through qemu-user; ctest starts every test that way.
#
# scripts/setup installs all of it into the dependency cache (KORVANE_DEPS_CACHE, default
# ~/.cache/korvane), folder aarch64-windows-gnu: the compiler wrappers in bin/, OpenSSL 3 (static,
# one folder per Debian version) and the Wine root; GoogleTest is built by
# scripts/test-windows-arm64.
set(korvane_triple aarch64-windows-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/WindowsCrossBuild.cmake)
set(CMAKE_SYSTEM_PROCESSOR ARM64)
set(CMAKE_C_COMPILER ${korvane_target}/bin/cc)
set(CMAKE_CXX_COMPILER ${korvane_target}/bin/c++)
set(CMAKE_AR ${korvane_target}/bin/ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${korvane_target}/bin/ranlib CACHE FILEPATH "Archive indexer")
# zig 0.11's libunwind marks its entry points dllexport, which turns the linker's automatic export
# of a DLL's symbols off; the host stand-in's DLLs have CMake list their symbols instead
# (WINDOWS_EXPORT_ALL_SYMBOLS, which CMake offers for GNU-style tools once asked to).
set(CMAKE_SUPPORT_WINDOWS_EXPORT_ALL_SYMBOLS 1)
# CMake lists functions and writable data only; this nm adds our read-only data (vtables).
set(CMAKE_NM ${CMAKE_CURRENT_LIST_DIR}/aarch64-windows-gnu/nm)
# zig's linker driver takes --whole-archive and --no-whole-archive but not --push-state, which
# CMake would use because the build machine's own ld has it; and only after -Wl, (rules.cmake).
set(_CMAKE_LINKER_PUSHPOP_STATE_SUPPORTED FALSE)
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/aarch64-windows-gnu/rules.cmake)
# Makes a DLL's import library from CMake's list of its symbols, without the unwinder's exports
# (host/CMakeLists.txt).
set(KORVANE_DLLTOOL llvm-dlltool -m arm64)
# The unwinder's own exports, which every C++ DLL of this toolchain carries (the export check
# allows them and nothing else).
set(KORVANE_TOOLCHAIN_EXPORTS
    _GCC_specific_handler _Unwind_DeleteException _Unwind_ForcedUnwind _Unwind_GetGR _Unwind_GetIP
    _Unwind_GetLanguageSpecificData _Unwind_GetRegionStart _Unwind_RaiseException _Unwind_Resume
    _Unwind_SetGR _Unwind_SetIP unw_get_fpreg unw_get_proc_info unw_get_proc_name unw_get_reg
    unw_getcontext unw_init_local unw_is_fpreg unw_is_signal_frame unw_local_addr_space
    unw_regname unw_resume unw_set_fpreg unw_set_reg unw_step)
# The export check reads the DLL's export table; GNU objdump has no ARM64 PE support.
set(CMAKE_OBJDUMP llvm-objdump CACHE FILEPATH "Object file dumper")
set(CMAKE_CROSSCOMPILING_EMULATOR ${korvane_target}/bin/wine)

# Boost 1.74's Asio still names std::result_of, which libc++ drops in C++20 unless asked to keep
# it.
string(APPEND CMAKE_CXX_FLAGS_INIT " -D_LIBCPP_ENABLE_CXX20_REMOVED_TYPE_TRAITS")
