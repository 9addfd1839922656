# Cross build for Linux on ARM64 with Debian's cross compilers and its arm64 libraries
# (multiarch: headers in /usr/include/aarch64-linux-gnu, libraries in /usr/lib/aarch64-linux-gnu).
# Programs built here run under qemu-user; ctest starts every test through it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Tests run under qemu-user with Debian's arm64 run-time libraries (libc6, libstdc++6, libssl3
# from multiarch), so the emulated loader finds everything in its default folders. The cross
# compiler's own run-time copies in /usr/aarch64-linux-gnu are for linking only: loading them
# with "-L /usr/aarch64-linux-gnu" mixes that loader with the newer arm64 libc that libssl3
# brings, and every thread start then hangs.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

# pkg-config (used by FindOpenSSL) reads the arm64 packages' files, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
