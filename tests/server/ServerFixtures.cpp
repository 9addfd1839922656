/*
 * Loads a server configuration from JSON text, reporting a failure as a ConfigError, and
 * implements the gate that keeps requests waiting inside authentication. The gate's flags and
 * counter are touched only under one mutex, and one condition variable signals both ways. A test
 * calls hold(), sends its requests, waits in waitUntilHolding() and then calls release().
 */
#include "ServerFixtures.hpp"

#include <korvane/utils/io/memory_input_stream.hpp>
#include <korvane/utils/json/decoder.hpp>

#include <exception>

namespace korvane::plugins::webService::test {

namespace decoder = korvane::utils::json::decoder;

std::string validAuthentication() {
    return R"({"@JWT": {"issuer": "i", "audience": "a", "verification": {"@HS256": {"keyFile": ")" +
           std::string(KORVANE_TEST_DATA) + R"(/hmac-secret.key"}}}})";
}

std::optional<ConfigError> loadConfig(Server& server, korvane::config::Resolver& resolver,
                                      std::string_view json) {
    korvane::utils::io::MemoryInputStream<char> stream(json.data(), json.data() + json.size(),
                                                       "server.json");
    try {
        decoder::Document document(stream);
        auto object = document.readAsObject();
        server.loadConfig(object, resolver,
                          korvane::process::Microservice::FallbackConfigHandler{});
        return std::nullopt;
    } catch (const decoder::Exception& error) {
        return ConfigError{std::string(error.message()), error.location().line};
    } catch (const std::exception& error) {
        return ConfigError{error.what(), 0};
    }
}

Principal GateProvider::authenticate(std::string_view) const {
    std::unique_lock lock(mutex);
    if (holding) {
        held = true;
        changed.notify_all();
        // Waiting gives up the mutex, so further requests can enter and release() can clear the
        // flag.
        changed.wait(lock, [&] { return !holding; });
    }
    // Counted only after the gate, so held requests are missing from passed().
    ++passedCount;
    return {};
}

void GateProvider::hold() {
    const std::lock_guard lock(mutex);
    holding = true;
}

bool GateProvider::waitUntilHolding() const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::minutes(1), [&] { return held; });
}

void GateProvider::release() {
    const std::lock_guard lock(mutex);
    holding = false;
    changed.notify_all();
}

int GateProvider::passed() const {
    const std::lock_guard lock(mutex);
    return passedCount;
}

} // namespace korvane::plugins::webService::test
