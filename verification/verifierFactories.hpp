// The supported signature algorithms by name ("RS256", ..., "ED25519", "ED448"): the names of
// the "@" verification methods and of the "alg" member of JWKS keys. Fixed at load time.
#pragma once

#include <string_view>
#include <unordered_map>

#include "verification/TokenVerifierFactory.hpp"

namespace korvane::plugins::webService {

extern const std::unordered_map<std::string_view, const TokenVerifierFactory*> verifierFactories;

// The factory of that exact name (case-sensitive), or null.
const TokenVerifierFactory* findVerifierFactory(std::string_view name);

} // namespace korvane::plugins::webService
