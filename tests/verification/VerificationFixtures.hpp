// Configuration documents, scratch files and tokens for the verification tests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TestKeys.hpp"
#include "verification/AbstractTokenVerification.hpp"

namespace korvane::plugins::webService::test {

// A folder name that is not ASCII ("Schlüssel-鍵"), for key files whose names must cross the
// product as UTF-8 on every platform (on Windows a narrow string is in the ANSI code page).
inline const std::string kNonAsciiFolder = "Schl\xC3\xBCssel-\xE9\x8D\xB5";

// The path as UTF-8 text with forward slashes, as a configuration names it.
std::string configText(const std::filesystem::path& path);

// A fresh folder, removed with everything in it at the end of the test.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes the file at the UTF-8 relative path, making the folders it lies in.
    std::filesystem::path write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
};

// What a configuration step threw: the message without its place and the line of the place
// (0 for an error without one).
struct ConfigError {
    std::string message;
    std::uint32_t line = 0;
};

// Runs step on the top-level value of a JSON text and returns what it threw; fails the test
// when it throws nothing or something that is no std::exception.
ConfigError configError(const std::string& json,
                        const std::function<void(const utils::json::decoder::Value&)>& step);

// Runs loadConfig of verification on the object in json.
void loadSettings(AbstractTokenVerification& verification, const std::string& json);

// A token with the given header fields and an "iss" claim, signed by the signer of the
// algorithm table name with the key text (a private PEM or secret).
std::string signedToken(const std::string& name, const std::string& key,
                        const std::string& kid = "");

// Log lines written from a watcher's or fetcher's thread, waited for by the test.
class Log {
public:
    LogLine sink();
    // The lines once there are `count` of them (or all there are after a long wait).
    std::vector<std::string> waitFor(std::size_t count);
    // The lines once one of them is `line` (or all there are after a long wait).
    std::vector<std::string> waitForLine(const std::string& line);

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

// The message of the exception that f throws, or "no error".
using jwt::test::messageOf;

} // namespace korvane::plugins::webService::test
