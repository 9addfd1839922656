# Cross build for Windows on x86-64 with Debian's mingw-w64 compilers (POSIX thread model, for
# std::thread). Programs built here run under Wine; ctest starts every test through wine64, whose
# prefix (WINEPREFIX) the caller chooses.
#
# Dependencies that have no Windows package are built by scripts/setup into a cache outside the
# repository (KORVANE_DEPS_CACHE, default ~/.cache/korvane): OpenSSL 3, static, one folder per
# Debian version; GoogleTest by scripts/test-windows.
set(korvane_triple x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/WindowsCrossBuild.cmake)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)

# The mingw-w64 folder's libraries and headers come first.
list(PREPEND CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)

# Beast's objects need the large object format.
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wa,-mbig-obj")
