// Turns the result of a verifier's algorithm and signature check into acceptance or an error,
// the same for every verification method. The token's lifetime is not checked here: token
// validation judges it, once, with its own messages and challenges.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

#include "jwt/DecodedJwt.hpp"

namespace korvane::plugins::webService {

// Thrown by verify for a token whose signature the keys refuse. The cause tells an operator
// where to look: `algorithm`, a token that names no algorithm, or one its key does not allow
// (another key type, a key file's other algorithm, "none"); `signature`, one that does not
// verify with its key. what() is the verifier's own words, for the Server's operator only.
class SignatureRefused : public std::runtime_error {
public:
    enum class Cause { algorithm, signature };

    SignatureRefused(Cause cause, const std::string& detail)
        : std::runtime_error(detail), cause(cause) {}

    Cause cause;
};

// Returns for no error; throws SignatureRefused with the error's message for anything else.
void throwIfRefused(const std::error_code& result);

// The token's header "alg" and "kid"; a token without the text is refused (SignatureRefused),
// for want of an algorithm or of a key to check it with.
const std::string& algorithmOf(const jwt::decoded_jwt& token);
const std::string& keyIdOf(const jwt::decoded_jwt& token);

} // namespace korvane::plugins::webService
