#include <korvane/utils/core/command_line.hpp>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#endif

namespace korvane::utils {

#ifdef _WIN32
std::vector<std::string> commandLineArguments(int, char**) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        const std::u8string text = std::filesystem::path(wide[i]).u8string();
        arguments.emplace_back(text.begin(), text.end());
    }
    LocalFree(wide);
    return arguments;
}
#else
std::vector<std::string> commandLineArguments(int argc, char** argv) {
    return {argv, argv + argc};
}
#endif

} // namespace korvane::utils
