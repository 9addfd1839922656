#include "support/TemporaryFolder.hpp"

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace korvane::test {

// create_directory succeeds only for a folder that did not exist, so a name taken by another
// process at the same moment is simply drawn again.
std::filesystem::path makeTemporaryFolder(std::string_view prefix) {
    static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::u8string name(prefix.begin(), prefix.end());
        for (int i = 0; i < 8; ++i)
            name.push_back(static_cast<char8_t>(kLetters[pick(random)]));
        std::error_code error;
        if (std::filesystem::create_directory(base / name, error))
            return base / name;
        if (error)
            throw std::runtime_error("cannot create a folder in " + base.string() + ": " +
                                     error.message());
    }
    throw std::runtime_error("cannot find a free folder name in " + base.string());
}

std::string utf8Text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

std::vector<std::string> linesOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::error_code error;
        std::filesystem::rename(from, to, error);
        if (!error)
            return;
        if (std::chrono::steady_clock::now() >= end)
            throw std::filesystem::filesystem_error("cannot rename", from, to, error);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace korvane::test
