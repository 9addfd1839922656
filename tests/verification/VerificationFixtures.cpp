/*
 * Supplies the verification tests with input and collects their results. Files go into a temporary
 * folder, JSON texts are parsed and handed to a configuration step, and tokens are built and
 * signed on the spot. Log gathers lines from other threads under one mutex, and its waiting
 * methods are woken by each new line.
 */
#include "VerificationFixtures.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <korvane/utils/io/memory_input_stream.hpp>

#include "jwt/Builder.hpp"
#include "platform/Paths.hpp"
#include "support/TemporaryFolder.hpp"

namespace korvane::plugins::webService::test {

namespace decoder = utils::json::decoder;

std::string configText(const std::filesystem::path& path) {
    return utf8Text(path.generic_u8string());
}

ScratchFolder::ScratchFolder() {
    path_ = korvane::test::makeTemporaryFolder("korvane-verify-");
}

ScratchFolder::~ScratchFolder() {
    // The overload with an error code does not throw, and an exception leaving a destructor would
    // end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScratchFolder::write(const std::string& name,
                                           const std::string& content) const {
    const auto file = path_ / pathFromUtf8(name);
    std::filesystem::create_directories(file.parent_path());
    // Binary mode keeps line feeds as they are on Windows. The temporary stream closes at the end
    // of this statement, so the content is written out before the path is returned.
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

ConfigError configError(const std::string& json,
                        const std::function<void(const decoder::Value&)>& step) {
    utils::io::MemoryInputStream<char> in(json.data(), json.data() + json.size());
    decoder::Document document(in);
    try {
        // Reading is inside the try too, so a syntax error is reported like an error of step. The
        // located handler has to come first: the general one would match as well and lose the
        // line.
        step(document.read());
    } catch (const decoder::Exception& e) {
        // A located error is a std::exception too, so every handler of those sees it.
        EXPECT_NE(dynamic_cast<const std::exception*>(&e), nullptr);
        return {std::string(e.message()), e.location().line};
    } catch (const std::exception& e) {
        return {e.what(), 0};
    }
    ADD_FAILURE() << "accepted: " << json;
    return {"no error", 0};
}

void loadSettings(AbstractTokenVerification& verification, const std::string& json) {
    utils::io::MemoryInputStream<char> in(json.data(), json.data() + json.size());
    decoder::Document document(in);
    verification.loadConfig(document.readAsObject());
}

std::string signedToken(const std::string& name, const std::string& key, const std::string& kid) {
    auto builder = jwt::create().set_type("JWT").set_payload_claim("iss", picojson::value("test"));
    if (!kid.empty()) {
        builder.set_key_id(kid);
    }
    return builder.sign(*jwt::algorithm::make_signer(name, key));
}

LogLine Log::sink() {
    // The returned function holds a pointer to this Log, which must outlive whoever still writes
    // to it.
    return [this](const std::string& line) {
        const std::lock_guard lock(mutex);
        lines.push_back(line);
        changed.notify_all();
    };
}

std::vector<std::string> Log::waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    // Lines already there end the wait at once. After a timeout the result can be shorter than
    // count, so callers check its size before indexing.
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return lines.size() >= count; });
    return lines;
}

std::vector<std::string> Log::waitForLine(const std::string& line) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30),
                     [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
    return lines;
}

} // namespace korvane::plugins::webService::test
