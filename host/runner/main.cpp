// korvane-host: loads plug-ins, reads a model file and runs its microservices until asked to stop
// (SIGINT or SIGTERM; on Windows a console event or the host's stop event). Exit status 0 after
// such a stop, 1 when loading, configuration or preparation fails, 2 for a wrong command line.
// On POSIX systems it first raises its limit of open descriptors to the hard limit.

#include "runner.hpp"
#include "stop_request.hpp"

#include <korvane/utils/core/command_line.hpp>
#include <korvane/utils/core/standard_streams.hpp>
#include <korvane/utils/io/file.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#endif

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kUsage = "usage: korvane-host [--plugin LIBRARY]... MODEL\n"
                                    "       korvane-host --help\n"
                                    "       korvane-host --version\n";

constexpr std::string_view kHelp =
    "Loads each plug-in LIBRARY (default: the web service plug-in beside this program), creates\n"
    "the elements and microservices of the JSON model file MODEL, prepares them and serves until\n"
    "asked to stop. Messages go to standard error; standard output belongs to the plug-ins.\n"
    "Exit status: 0 after a stop, 1 when a plug-in, the model or a microservice fails,\n"
    "2 for a wrong command line.\n";

int usageError(const std::string& message) {
    std::cerr << "korvane-host: " << message << '\n' << kUsage;
    return 2;
}

#ifdef _WIN32
std::filesystem::path defaultPlugin() {
    std::wstring program(MAX_PATH, L'\0');
    DWORD length;
    while ((length = GetModuleFileNameW(nullptr, program.data(),
                                        static_cast<DWORD>(program.size()))) == program.size())
        program.resize(program.size() * 2);
    program.resize(length);
    return std::filesystem::path(program).parent_path() / "libkorvane-webservice.dll";
}
#else
std::filesystem::path defaultPlugin() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() /
           "libkorvane-webservice.so";
}

// Every client connection holds a descriptor, and kept connections hold theirs between
// requests: the host takes as many as the system allows it (the hard limit), as nginx and Go
// do. Where it cannot, it keeps the soft limit and says so.
void raiseOpenFilesLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
        return;
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        const int error = errno;
        std::cerr << "korvane-host: open files limit stays at " << soft << ": "
                  << std::strerror(error) << '\n';
    }
}
#endif

} // namespace

int main(int argc, char** argv) {
    // Lines end in "\n" on every platform, for the runner's messages and for whatever the
    // plug-ins log to standard output.
    korvane::utils::useBinaryStandardStreams();
    const std::vector<std::string> arguments = korvane::utils::commandLineArguments(argc, argv);
    const std::size_t count = arguments.size();
    std::vector<std::filesystem::path> plugins;
    std::optional<std::filesystem::path> model;
    for (std::size_t i = 1; i < count; ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--help") {
            std::cout << kUsage << '\n' << kHelp;
            return 0;
        }
        if (argument == "--version") {
            std::cout << "korvane-host " KORVANE_VERSION "\n";
            return 0;
        }
        if (argument == "--plugin") {
            if (++i == count)
                return usageError("--plugin needs a library");
            plugins.push_back(korvane::utils::io::pathFromText(arguments[i]));
        } else if (argument.starts_with('-')) {
            return usageError("unknown option \"" + std::string(argument) + "\"");
        } else if (model) {
            return usageError("more than one model file");
        } else {
            model = korvane::utils::io::pathFromText(argument);
        }
    }
    if (!model)
        return usageError("missing model file");
    if (plugins.empty())
        plugins.push_back(defaultPlugin());

#ifndef _WIN32
    raiseOpenFilesLimit();
#endif
    // Before any thread exists, so that the stop reaches only the wait below.
    korvane::runner::StopRequest stopRequest;
    korvane::runner::Runner runner(std::move(plugins), std::move(*model));
    if (!runner.start())
        return 1;
    std::cerr << "korvane-host: ready" << std::endl;
    stopRequest.wait();
    return runner.stop() ? 0 : 1;
}
