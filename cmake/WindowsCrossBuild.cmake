# What the Windows toolchain files share. The caller sets korvane_triple, the folder of its target
# in the dependency cache (KORVANE_DEPS_CACHE, default ~/.cache/korvane), and includes this file;
# it sets korvane_target to that folder, finds OpenSSL 3 (static, one folder per Debian version)
# and GoogleTest there, and keeps the build machine's own libraries and headers out.
set(CMAKE_SYSTEM_NAME Windows)

if(DEFINED ENV{KORVANE_DEPS_CACHE})
  set(korvane_deps $ENV{KORVANE_DEPS_CACHE})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(korvane_deps $ENV{XDG_CACHE_HOME}/korvane)
else()
  set(korvane_deps $ENV{HOME}/.cache/korvane)
endif()
set(korvane_target ${korvane_deps}/${korvane_triple})

execute_process(COMMAND sh -c "dpkg-query -W -f='\${Version}' libssl-dev:$(dpkg --print-architecture)"
                OUTPUT_VARIABLE korvane_ssl_version)
set(OPENSSL_ROOT_DIR ${korvane_target}/openssl-${korvane_ssl_version})
set(OPENSSL_USE_STATIC_LIBS ON)
set(GTest_DIR ${korvane_target}/googletest/lib/cmake/GTest)

# Libraries and headers come from the caches (and whatever folders the caller adds in front),
# never from the build machine's own /usr; programs (tools) do come from the build machine.
set(CMAKE_FIND_ROOT_PATH ${OPENSSL_ROOT_DIR} ${korvane_target}/googletest)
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

# Windows 10 is the oldest system the build targets (Asio asks for a version); the caller appends
# its compiler's own flags. -O2, as the Linux builds use (at -O3 GCC 12 reports false overlaps
# inside libstdc++'s strings).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags for release builds")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags for release builds")
