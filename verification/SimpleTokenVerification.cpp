#include "verification/SimpleTokenVerification.hpp"

#include <stdexcept>

#include <korvane/config/unknown_parameter_error.hpp>
#include <korvane/utils/io/file.hpp>

#include "verification/ConfiguredFilePath.hpp"
#include "verification/VerificationOutcome.hpp"

namespace korvane::plugins::webService {

namespace decoder = utils::json::decoder;

void SimpleTokenVerification::loadConfig(const decoder::Object& settings) {
    static constexpr FilePathMessages kMessages{
        "empty key file path in web service server authentication",
        "key file path must be an absolute path", "key file"};
    for (auto& member : settings) {
        if (member.name == "keyFile") {
            keyFile = readConfiguredFilePath(member.value, kMessages);
        } else {
            config::throwUnknownParameterError(member.name);
        }
    }
    if (keyFile.empty()) {
        decoder::throwWithLocation(
            settings.location(),
            std::runtime_error("missing key file path in web service server authentication"));
    }
}

void SimpleTokenVerification::prepare() {
    verifier = factory->createVerifier(utils::io::File(keyFile, utils::io::File::kRead).readAll());
}

void SimpleTokenVerification::verify(const DecodedToken& token) const {
    std::error_code result;
    verifier.value().verify(token, result);
    applyVerificationOutcome(result);
}

} // namespace korvane::plugins::webService
