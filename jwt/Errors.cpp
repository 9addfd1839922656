/*
 * Connects the toolkit's error codes to the standard error_code machinery: a category supplies the
 * texts, make_error_code pairs a code with it, and throw_if_error turns the pair into an
 * exception. Codes start at 1 because an error_code of value 0 counts as success.
 */
#include "jwt/Errors.hpp"

namespace jwt::error {
namespace {

class jwt_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "jwt"; }

    // Takes a plain int, since an error_code stores no enum. The switch has no default, so
    // compilers that check enum switches can point out a new code without a text; values outside
    // the enum, including 0, reach the last return.
    std::string message(int value) const override {
        switch (static_cast<code>(value)) {
        case code::no_key_provided:
            return "at least one of public or private key need to be present";
        case code::create_mem_bio_failed:
            return "failed to create memory bio";
        case code::load_key_bio_read:
            return "failed to load key: bio read failed";
        case code::cert_load_failed:
            return "error loading cert into memory";
        case code::get_key_failed:
            return "error getting key from certificate";
        case code::write_cert_failed:
            return "error writing cert data in PEM format";
        case code::convert_to_pem_failed:
            return "failed to convert key to pem";
        case code::invalid_key:
            return "invalid key";
        case code::invalid_key_size:
            return "invalid key size";
        case code::wrong_algorithm:
            return "wrong algorithm";
        case code::invalid_signature:
            return "invalid signature";
        case code::verify_context_failed:
            return "failed to verify signature: could not create context";
        case code::verifyinit_failed:
            return "failed to verify signature: VerifyInit failed";
        case code::verifyfinal_failed:
            return "failed to verify signature: VerifyFinal failed";
        case code::no_private_key:
            return "failed to create signature: no private key";
        case code::sign_context_failed:
            return "failed to create signature: could not create context";
        case code::signinit_failed:
            return "failed to create signature: SignInit failed";
        case code::signfinal_failed:
            return "failed to create signature: SignFinal failed";
        case code::signature_encoding_failed:
            return "failed to create signature: signature encoding failed";
        }
        return "unknown JWT error";
    }
};

} // namespace

// Categories compare by address, so every error_code must refer to this one object; a second
// instance would make equal codes compare unequal. The local static is created on first use, which
// is thread-safe.
const std::error_category& category() {
    static const jwt_category c;
    return c;
}

// Found by argument-dependent lookup. Together with the is_error_code_enum specialisation it lets
// a code be assigned to an error_code or compared with one directly.
std::error_code make_error_code(code c) {
    return {static_cast<int>(c), category()};
}

void throw_if_error(std::error_code ec) {
    if (ec) {
        throw std::system_error(ec);
    }
}

} // namespace jwt::error
