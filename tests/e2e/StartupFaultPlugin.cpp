// A plug-in for the start-up fault tests: provider "StartupFault" with the class "FileRemover",
// whose microservices remove the files named in "remove" in postRealize. The host runs that step
// for every microservice after all of them are configured and before any is prepared, so a
// Server in the same model finds its files at configuration and misses them at preparation.
//   {"provider": "StartupFault", "class": "FileRemover", "remove": ["/tmp/x/key.pem"]}

#include "support/SingleClassPlugin.hpp"

#include <korvane/config/resolver.hpp>
#include <korvane/process/microservice.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace decoder = korvane::utils::json::decoder;
using namespace korvane;

class FileRemover : public process::Microservice {
public:
    void loadConfig(decoder::Object& config, config::Resolver&,
                    const FallbackConfigHandler& fallback) override {
        for (auto& [name, value] : config) {
            if (name == "remove")
                for (auto& path : value.asArray()) {
                    // The model's text is UTF-8 on every platform.
                    const std::string text = path.asString();
                    paths_.emplace_back(std::u8string(text.begin(), text.end()));
                }
            else
                fallback(name, value);
        }
    }
    void postRealize() override {
        for (const std::filesystem::path& path : paths_)
            if (!std::filesystem::remove(path))
                throw std::runtime_error("nothing to remove at \"" + path.string() + "\"");
    }

private:
    std::vector<std::filesystem::path> paths_;
};

korvane::test::SingleClassPlugin<FileRemover>
    startupFaultPlugin({.provider = "StartupFault",
                        .providerUuid = "00000000-0000-4000-8000-0000000000f2",
                        .serviceClass = "FileRemover",
                        .serviceClassUuid = "00000000-0000-4000-8000-0000000000f1",
                        .wrongClass = "not a start-up fault class"});

} // namespace
