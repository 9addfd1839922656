# Cross build for Windows on x86-64 with Debian's mingw-w64 compilers (POSIX thread model, for
# std::thread). Programs built here run under Wine; ctest starts every test through wine64, whose
# prefix (WINEPREFIX) the caller chooses.
#
# Dependencies that have no Windows package are built by scripts/setup into a cache outside the
# repository (KORVANE_DEPS_CACHE, default ~/.cache/korvane): OpenSSL 3, static, one folder per
# Debian version; GoogleTest by scripts/test-windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)

if(DEFINED ENV{KORVANE_DEPS_CACHE})
  set(korvane_deps $ENV{KORVANE_DEPS_CACHE})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(korvane_deps $ENV{XDG_CACHE_HOME}/korvane)
else()
  set(korvane_deps $ENV{HOME}/.cache/korvane)
endif()
execute_process(COMMAND sh -c "dpkg-query -W -f='\${Version}' libssl-dev:$(dpkg --print-architecture)"
                OUTPUT_VARIABLE korvane_ssl_version)
set(OPENSSL_ROOT_DIR ${korvane_deps}/x86_64-w64-mingw32/openssl-${korvane_ssl_version})
set(OPENSSL_USE_STATIC_LIBS ON)
set(GTest_DIR ${korvane_deps}/x86_64-w64-mingw32/googletest/lib/cmake/GTest)

# Libraries and headers come from the mingw-w64 folder and the caches, never from the build
# machine's own /usr; programs (tools) do come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${OPENSSL_ROOT_DIR}
                         ${korvane_deps}/x86_64-w64-mingw32/googletest)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${OPENSSL_ROOT_DIR}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Asio, Beast and picojson are header-only and the same on every platform: the build sees
# Debian's copies through a folder that holds nothing else, so no other header of the build
# machine leaks into the Windows build.
set(korvane_headers ${CMAKE_BINARY_DIR}/portable-headers)
foreach(header boost picojson.h)
  if(NOT EXISTS ${korvane_headers}/${header})
    file(MAKE_DIRECTORY ${korvane_headers})
    file(CREATE_LINK /usr/include/${header} ${korvane_headers}/${header} SYMBOLIC)
  endif()
endforeach()
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${korvane_headers})
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR ${korvane_headers} CACHE PATH "Boost headers for the Windows build")

# Windows 10 is the oldest system the build targets (Asio asks for a version); Beast's objects
# need the large object format.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -Wa,-mbig-obj")
# -O2, as the Linux builds use: at -O3 GCC 12 reports false overlaps inside libstdc++'s strings.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags for release builds")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags for release builds")
