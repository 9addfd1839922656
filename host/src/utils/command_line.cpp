/*
 * Returns the program's arguments as strings: on Windows by splitting the process's wide command
 * line and converting each part to UTF-8, elsewhere by copying argv.
 */
#include <korvane/utils/core/command_line.hpp>

#ifdef _WIN32
#include <korvane/utils/string/utf.hpp>

#include <windows.h>

#include <shellapi.h>
#endif

namespace korvane::utils {

#ifdef _WIN32
std::vector<std::string> commandLineArguments(int, char**) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i)
        arguments.push_back(string::toUtf8(std::wstring_view(wide[i])));
    // The array came from CommandLineToArgvW, so it is freed here, after the copies are made.
    LocalFree(wide);
    return arguments;
}
#else
std::vector<std::string> commandLineArguments(int argc, char** argv) {
    return {argv, argv + argc};
}
#endif

} // namespace korvane::utils
