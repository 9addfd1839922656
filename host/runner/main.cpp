// korvane-host: loads plug-ins, reads a model file and runs its microservices until SIGINT or
// SIGTERM. Exit status 0 after a stop by signal, 1 when loading, configuration or preparation
// fails, 2 for a wrong command line.

#include "runner.hpp"

#include <signal.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kUsage = "usage: korvane-host [--plugin LIBRARY]... MODEL\n"
                                    "       korvane-host --help\n";

constexpr std::string_view kHelp =
    "Loads each plug-in LIBRARY (default: the web service plug-in beside this program), creates\n"
    "the elements and microservices of the JSON model file MODEL, prepares them and serves until\n"
    "SIGINT or SIGTERM. Messages go to standard error; standard output belongs to the plug-ins.\n"
    "Exit status: 0 after a stop by signal, 1 when a plug-in, the model or a microservice fails,\n"
    "2 for a wrong command line.\n";

int usageError(const std::string& message) {
    std::cerr << "korvane-host: " << message << '\n' << kUsage;
    return 2;
}

std::filesystem::path defaultPlugin() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() /
           "libkorvane-webservice.so";
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> plugins;
    std::optional<std::filesystem::path> model;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help") {
            std::cout << kUsage << '\n' << kHelp;
            return 0;
        }
        if (argument == "--plugin") {
            if (++i == argc)
                return usageError("--plugin needs a library");
            plugins.emplace_back(argv[i]);
        } else if (argument.starts_with('-')) {
            return usageError("unknown option \"" + std::string(argument) + "\"");
        } else if (model) {
            return usageError("more than one model file");
        } else {
            model = argument;
        }
    }
    if (!model)
        return usageError("missing model file");
    if (plugins.empty())
        plugins.push_back(defaultPlugin());

    // Blocked before any thread exists, so every thread inherits the mask and the signals wait
    // for sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    korvane::runner::Runner runner(std::move(plugins), std::move(*model));
    if (!runner.start())
        return 1;
    std::cerr << "korvane-host: ready" << std::endl;
    int signal = 0;
    sigwait(&stopSignals, &signal);
    return runner.stop() ? 0 : 1;
}
