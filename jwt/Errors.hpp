// Errors of the JWT toolkit.
//
// A failure to load a key, to sign or to check a signature is one jwt::error::code, whose
// message is the text a user sees. Operations that can fail either fill a std::error_code (the
// non-throwing forms) or throw it as a std::system_error, whose what() is that message:
//
//     std::error_code ec;
//     verifier.verify_signature(token, ec);
//     if (ec == jwt::error::code::wrong_algorithm) ...
//
//     try { jwt::algorithm::rs256 alg(pem); }
//     catch (const std::system_error& e) { e.code() == jwt::error::code::invalid_key ... }
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>

namespace jwt::error {

enum class code {
    // Loading PEM keys and certificates, and converting certificates and keys to PEM.
    no_key_provided = 1,
    create_mem_bio_failed,
    load_key_bio_read,
    cert_load_failed,
    get_key_failed,
    write_cert_failed,
    convert_to_pem_failed,
    // A key that does not suit its algorithm.
    invalid_key,
    invalid_key_size,
    // Checking a signature.
    wrong_algorithm,
    invalid_signature,
    verify_context_failed,
    verifyinit_failed,
    verifyfinal_failed,
    // Making a signature.
    no_private_key,
    sign_context_failed,
    signinit_failed,
    signfinal_failed,
    signature_encoding_failed,
};

const std::error_category& category();
std::error_code make_error_code(code c);

// Throws the code as a std::system_error; does nothing for no error.
void throw_if_error(std::error_code ec);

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

} // namespace jwt::error

template <> struct std::is_error_code_enum<jwt::error::code> : std::true_type {};
