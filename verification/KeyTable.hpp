// The keys in use at one time, built from one version of a key file or key set file. Immutable
// once built; a request holds the table it started with for as long as it runs.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "verification/TokenVerifierFactory.hpp"
#include "verification/VerifiedTokens.hpp"

namespace korvane::plugins::webService {

struct KeyTable {
    // By key ID (exact, case-sensitive); a key file's one key under the empty ID.
    std::unordered_map<std::string, TokenVerifier> verifiers;
    // Warnings about keys that are used although they are weak, one log line each.
    std::vector<std::string> warnings;
    // What a log line says about the keys now in use; empty for a key file.
    std::string inUse;
    // The tokens whose signature these keys have accepted.
    VerifiedTokens verified;
};

} // namespace korvane::plugins::webService
