// Reads the "verification" object of the authentication settings: exactly one member, "@JWKS"
// or "@" and an algorithm name, whose value holds that method's settings.
//
//     std::unique_ptr<AbstractTokenVerification> v = loadTokenVerification(member.value);
#pragma once

#include <memory>

#include <korvane/utils/json/decoder.hpp>

#include "verification/AbstractTokenVerification.hpp"

namespace korvane::plugins::webService {

// The configured method, its loadConfig done; throws located configuration errors.
std::unique_ptr<AbstractTokenVerification>
loadTokenVerification(const utils::json::decoder::Value& value);

} // namespace korvane::plugins::webService
