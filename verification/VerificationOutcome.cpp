/*
 * Turns verifier error codes and the JWT toolkit's header exceptions into SignatureRefused with a
 * cause. The two header readers share one template and differ in the getter they pass, the cause
 * they report and the header's name. No signature is checked here: that result arrives as an error
 * code.
 */
#include "verification/VerificationOutcome.hpp"

#include <typeinfo>

#include "jwt/Errors.hpp"

namespace korvane::plugins::webService {

namespace {

// A header text read by `read`, or the refusal of a token that lacks it.
template <typename Read>
const std::string& headerText(const jwt::decoded_jwt& token, Read read,
                              SignatureRefused::Cause cause, const char* name) {
    try {
        return (token.*read)();
    } catch (const jwt::error::claim_not_present_exception&) {
        throw SignatureRefused(cause, std::string("no \"") + name + "\" in the token's header");
    } catch (const std::bad_cast&) {
        // The member exists but holds another JSON type, such as "kid": 7 instead of "kid": "7".
        throw SignatureRefused(cause,
                               std::string("the token's header \"") + name + "\" is not a text");
    }
}

} // namespace

void throwIfRefused(const std::error_code& result) {
    // An error code of value 0 tests false, so success simply returns.
    if (result) {
        throw SignatureRefused(result == jwt::error::code::wrong_algorithm
                                   ? SignatureRefused::Cause::algorithm
                                   : SignatureRefused::Cause::signature,
                               result.message());
    }
}

const std::string& algorithmOf(const jwt::decoded_jwt& token) {
    return headerText(token, &jwt::decoded_jwt::get_algorithm, SignatureRefused::Cause::algorithm,
                      "alg");
}

const std::string& keyIdOf(const jwt::decoded_jwt& token) {
    return headerText(token, &jwt::decoded_jwt::get_key_id, SignatureRefused::Cause::signature,
                      "kid");
}

} // namespace korvane::plugins::webService
