// Reads any bytes as a JWKS file through the JWKS verification method, then checks a few tokens
// with whatever keys it took. Preparation either succeeds or fails with its one runtime error
// that names the file; verification only ever refuses with a standard exception.
#include "jwt/DecodedJwt.hpp"
#include "verification/JwksTokenVerification.hpp"

#include <korvane/utils/io/memory_input_stream.hpp>
#include <korvane/utils/json/decoder.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

namespace decoder = korvane::utils::json::decoder;
using korvane::plugins::webService::DecodedToken;
using korvane::plugins::webService::JwksTokenVerification;

// The file the method reads: an anonymous in-memory file, named through /proc.
const std::string& jwksPath() {
    static const std::string path = [] {
        const int descriptor = memfd_create("jwks", 0);
        if (descriptor < 0) {
            std::abort();
        }
        return "/proc/self/fd/" + std::to_string(descriptor);
    }();
    return path;
}

void writeJwks(std::string_view text) {
    const int descriptor = std::stoi(jwksPath().substr(jwksPath().rfind('/') + 1));
    if (ftruncate(descriptor, 0) != 0 ||
        pwrite(descriptor, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        std::abort();
    }
}

// Tokens for the key IDs and algorithms of the seed files; their signatures are made up.
const std::vector<DecodedToken>& tokens() {
    static const std::vector<DecodedToken> decoded = [] {
        std::vector<DecodedToken> list;
        for (const char* header : {
                 // {"alg":"RS256","kid":"rs"}
                 "eyJhbGciOiJSUzI1NiIsImtpZCI6InJzIn0",
                 // {"alg":"ES256","kid":"es"}
                 "eyJhbGciOiJFUzI1NiIsImtpZCI6ImVzIn0",
                 // {"alg":"EdDSA","kid":"ed"}
                 "eyJhbGciOiJFZERTQSIsImtpZCI6ImVkIn0",
             }) {
            // Payload {"sub":"fuzz"}, a signature of 64 bytes.
            list.emplace_back(std::string(header) + ".eyJzdWIiOiJmdXp6In0." + std::string(86, 'A'));
        }
        return list;
    }();
    return decoded;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    writeJwks(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string settings = "{\"jwksFile\": \"" + jwksPath() + "\"}";
    korvane::utils::io::MemoryInputStream<char> stream(settings.data(),
                                                       settings.data() + settings.size());
    decoder::Document document(stream);
    JwksTokenVerification verification;
    verification.loadConfig(document.readAsObject());
    try {
        verification.prepare();
    } catch (const std::runtime_error& error) {
        if (!std::string_view(error.what())
                 .starts_with("error parsing JWKS file \"" + jwksPath() + "\": ")) {
            std::abort();
        }
        return 0;
    }
    for (const DecodedToken& token : tokens()) {
        try {
            verification.verify(token);
        } catch (const std::exception&) {
            // refused: wrong signature, unknown key ID, or a key unfit for the algorithm
        }
    }
    return 0;
}
