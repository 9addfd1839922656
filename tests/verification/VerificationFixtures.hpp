// Configuration documents, scratch files and tokens for the verification tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "TestKeys.hpp"
#include "verification/AbstractTokenVerification.hpp"

namespace korvane::plugins::webService::test {

// A fresh folder, removed with everything in it at the end of the test.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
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

// The message of the exception that f throws, or "no error".
std::string messageOf(const std::function<void()>& f);

} // namespace korvane::plugins::webService::test
