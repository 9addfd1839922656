/*
 * Collects header and payload claims and turns them into a signed token; setting a claim again
 * replaces its value. The throwing sign wraps the one that fills an error code.
 */
#include "jwt/Builder.hpp"

#include "jwt/Base64.hpp"
#include "jwt/Errors.hpp"

namespace jwt {

builder& builder::set_header_claim(const std::string& name, value_type value) {
    header_[name] = std::move(value);
    return *this;
}

builder& builder::set_payload_claim(const std::string& name, value_type value) {
    payload_[name] = std::move(value);
    return *this;
}

std::string builder::sign(const algorithm::algo_base& algorithm, std::error_code& ec) const {
    // Works on a copy, so the builder stays unchanged and can sign again with another algorithm.
    // An "alg" set by the caller is overwritten.
    auto header = header_;
    header["alg"] = value_type(std::string(algorithm.name()));
    std::string token =
        base64::encode_url(traits::kazuho_picojson::serialize(value_type(header))) + "." +
        base64::encode_url(traits::kazuho_picojson::serialize(value_type(payload_)));
    const std::string signature = algorithm.sign(token, ec);
    if (ec) {
        return {};
    }
    return token + "." + base64::encode_url(signature);
}

std::string builder::sign(const algorithm::algo_base& algorithm) const {
    std::error_code ec;
    std::string token = sign(algorithm, ec);
    error::throw_if_error(ec);
    return token;
}

} // namespace jwt
