#include "jwt/Errors.hpp"

namespace jwt::error {
namespace {

// One category per enumeration; the message of every value is written next to it.
template <typename Enum> class category final : public std::error_category {
public:
    category(const char* name, std::string (*describe)(Enum)) : name_(name), describe_(describe) {}
    const char* name() const noexcept override { return name_; }
    std::string message(int ev) const override { return describe_(static_cast<Enum>(ev)); }

private:
    const char* name_;
    std::string (*describe_)(Enum);
};

std::string describe(rsa_error e) {
    switch (e) {
    case rsa_error::ok:
        return "no error";
    case rsa_error::cert_load_failed:
        return "error loading cert into memory";
    case rsa_error::get_key_failed:
        return "error getting key from certificate";
    case rsa_error::write_cert_failed:
        return "error writing cert data in PEM format";
    case rsa_error::convert_to_pem_failed:
        return "failed to convert key to pem";
    case rsa_error::load_key_bio_read:
        return "failed to load key: bio read failed";
    case rsa_error::create_mem_bio_failed:
        return "failed to create memory bio";
    case rsa_error::no_key_provided:
        return "at least one of public or private key need to be present";
    case rsa_error::invalid_key:
        return "invalid key";
    }
    return "unknown RSA error";
}

std::string describe(ecdsa_error e) {
    switch (e) {
    case ecdsa_error::ok:
        return "no error";
    case ecdsa_error::invalid_key_size:
        return "invalid key size";
    case ecdsa_error::invalid_key:
        return "invalid key";
    }
    return "unknown ECDSA error";
}

std::string describe(signature_verification_error e) {
    switch (e) {
    case signature_verification_error::ok:
        return "no error";
    case signature_verification_error::invalid_signature:
        return "invalid signature";
    case signature_verification_error::create_context_failed:
        return "failed to verify signature: could not create context";
    case signature_verification_error::verifyinit_failed:
        return "failed to verify signature: VerifyInit failed";
    case signature_verification_error::verifyfinal_failed:
        return "failed to verify signature: VerifyFinal failed";
    }
    return "unknown signature verification error";
}

std::string describe(signature_generation_error e) {
    switch (e) {
    case signature_generation_error::ok:
        return "no error";
    case signature_generation_error::no_private_key:
        return "failed to create signature: no private key";
    case signature_generation_error::create_context_failed:
        return "failed to create signature: could not create context";
    case signature_generation_error::signinit_failed:
        return "failed to create signature: SignInit failed";
    case signature_generation_error::signfinal_failed:
        return "failed to create signature: SignFinal failed";
    case signature_generation_error::signature_encoding_failed:
        return "failed to create signature: signature encoding failed";
    }
    return "unknown signature generation error";
}

std::string describe(token_verification_error e) {
    switch (e) {
    case token_verification_error::ok:
        return "no error";
    case token_verification_error::wrong_algorithm:
        return "wrong algorithm";
    case token_verification_error::token_expired:
        return "token expired";
    }
    return "unknown token verification error";
}

} // namespace

const std::error_category& rsa_error_category() {
    static const category<rsa_error> c("rsa_error", describe);
    return c;
}
const std::error_category& ecdsa_error_category() {
    static const category<ecdsa_error> c("ecdsa_error", describe);
    return c;
}
const std::error_category& signature_verification_error_category() {
    static const category<signature_verification_error> c("signature_verification_error", describe);
    return c;
}
const std::error_category& signature_generation_error_category() {
    static const category<signature_generation_error> c("signature_generation_error", describe);
    return c;
}
const std::error_category& token_verification_error_category() {
    static const category<token_verification_error> c("token_verification_error", describe);
    return c;
}

std::error_code make_error_code(rsa_error e) {
    return {static_cast<int>(e), rsa_error_category()};
}
std::error_code make_error_code(ecdsa_error e) {
    return {static_cast<int>(e), ecdsa_error_category()};
}
std::error_code make_error_code(signature_verification_error e) {
    return {static_cast<int>(e), signature_verification_error_category()};
}
std::error_code make_error_code(signature_generation_error e) {
    return {static_cast<int>(e), signature_generation_error_category()};
}
std::error_code make_error_code(token_verification_error e) {
    return {static_cast<int>(e), token_verification_error_category()};
}

void throw_if_error(std::error_code ec) {
    if (!ec) {
        return;
    }
    const auto& c = ec.category();
    if (c == rsa_error_category()) {
        throw rsa_exception(ec);
    }
    if (c == ecdsa_error_category()) {
        throw ecdsa_exception(ec);
    }
    if (c == signature_verification_error_category()) {
        throw signature_verification_exception(ec);
    }
    if (c == signature_generation_error_category()) {
        throw signature_generation_exception(ec);
    }
    if (c == token_verification_error_category()) {
        throw token_verification_exception(ec);
    }
    throw std::system_error(ec);
}

} // namespace jwt::error
