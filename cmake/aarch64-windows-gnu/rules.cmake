# Read by CMake after its own rules for the compiler (CMAKE_USER_MAKE_RULES_OVERRIDE). zig's
# driver takes linker options as -Wl,… only: the position of --whole-archive among the libraries
# matters, and it reads that only there, not after -Xlinker.
foreach(lang C CXX)
  set(CMAKE_${lang}_LINKER_WRAPPER_FLAG "-Wl,")
  set(CMAKE_${lang}_LINKER_WRAPPER_FLAG_SEP ",")
endforeach()
