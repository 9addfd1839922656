/*
 * Switches stdout and stderr to binary on Windows, so "\n" goes out without a carriage return;
 * elsewhere it does nothing.
 */
#include <korvane/utils/core/standard_streams.hpp>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

namespace korvane::utils {

void useBinaryStandardStreams() {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
}

} // namespace korvane::utils
