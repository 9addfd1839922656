// Error codes and exceptions of the JWT toolkit.
//
// Operations that can fail either fill a std::error_code (the non-throwing forms) or throw the
// exception type of the code's category (rsa_exception, ecdsa_exception, ...). Every code's
// message is the text a user sees, for example
//
//     std::error_code ec;
//     verifier.verify(token, ec);
//     if (ec == jwt::error::token_verification_error::token_expired) ...
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>

namespace jwt::error {

// Loading PEM keys and certificates for every asymmetric algorithm, and converting certificates.
enum class rsa_error {
    ok = 0,
    cert_load_failed = 10,
    get_key_failed,
    write_cert_failed,
    convert_to_pem_failed,
    load_key_bio_read,
    create_mem_bio_failed,
    no_key_provided,
    invalid_key,
};

// Elliptic-curve keys that do not suit their ECDSA algorithm.
enum class ecdsa_error {
    ok = 0,
    invalid_key_size = 10,
    invalid_key,
};

// Checking a signature.
enum class signature_verification_error {
    ok = 0,
    invalid_signature = 10,
    create_context_failed,
    verifyinit_failed,
    verifyfinal_failed,
};

// Making a signature.
enum class signature_generation_error {
    ok = 0,
    no_private_key = 10,
    create_context_failed,
    signinit_failed,
    signfinal_failed,
    signature_encoding_failed,
};

// Checking a decoded token against a verifier's settings.
enum class token_verification_error {
    ok = 0,
    wrong_algorithm = 10,
    token_expired,
};

const std::error_category& rsa_error_category();
const std::error_category& ecdsa_error_category();
const std::error_category& signature_verification_error_category();
const std::error_category& signature_generation_error_category();
const std::error_category& token_verification_error_category();

std::error_code make_error_code(rsa_error e);
std::error_code make_error_code(ecdsa_error e);
std::error_code make_error_code(signature_verification_error e);
std::error_code make_error_code(signature_generation_error e);
std::error_code make_error_code(token_verification_error e);

struct rsa_exception : std::system_error {
    using system_error::system_error;
};
struct ecdsa_exception : std::system_error {
    using system_error::system_error;
};
struct signature_verification_exception : std::system_error {
    using system_error::system_error;
};
struct signature_generation_exception : std::system_error {
    using system_error::system_error;
};
struct token_verification_exception : std::system_error {
    using system_error::system_error;
};

// A claim or member that must be present is not.
struct claim_not_present_exception : std::out_of_range {
    claim_not_present_exception() : out_of_range("claim not found") {}
};

// Text that should be JSON is not, or lacks a required member.
struct invalid_json_exception : std::runtime_error {
    invalid_json_exception() : runtime_error("invalid json") {}
};

// A JSON value has another type than the one asked for.
struct bad_cast : std::bad_cast {
    const char* what() const noexcept override { return "bad cast"; }
};

// Throws the exception type that belongs to the code's category; does nothing for no error.
void throw_if_error(std::error_code ec);

} // namespace jwt::error

template <> struct std::is_error_code_enum<jwt::error::rsa_error> : std::true_type {};
template <> struct std::is_error_code_enum<jwt::error::ecdsa_error> : std::true_type {};
template <>
struct std::is_error_code_enum<jwt::error::signature_verification_error> : std::true_type {};
template <>
struct std::is_error_code_enum<jwt::error::signature_generation_error> : std::true_type {};
template <>
struct std::is_error_code_enum<jwt::error::token_verification_error> : std::true_type {};
