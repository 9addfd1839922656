#include "jwt/DecodedJwt.hpp"

#include <stdexcept>

#include "jwt/Base64.hpp"
#include "jwt/Errors.hpp"

namespace jwt {
namespace {

using traits::kazuho_picojson;

picojson::object parseObject(std::string_view base64) {
    picojson::value value;
    if (!kazuho_picojson::parse(value, base64::decode_url(base64))) {
        throw error::invalid_json_exception();
    }
    // Take the parsed object over instead of copying it.
    auto& object = const_cast<picojson::object&>(kazuho_picojson::as_object(value));
    return std::move(object);
}

const std::string& stringMember(const picojson::object& object, const std::string& name) {
    const auto it = object.find(name);
    if (it == object.end()) {
        throw error::claim_not_present_exception();
    }
    return kazuho_picojson::as_string(it->second);
}

} // namespace

decoded_jwt::decoded_jwt(std::string token) : token_(std::move(token)) {
    const std::size_t headerEnd = token_.find('.');
    if (headerEnd == std::string::npos) {
        throw std::invalid_argument("invalid token supplied");
    }
    payloadEnd_ = token_.find('.', headerEnd + 1);
    if (payloadEnd_ == std::string::npos) {
        throw std::invalid_argument("invalid token supplied");
    }
    const std::string_view text(token_);
    header_ = parseObject(text.substr(0, headerEnd));
    // No header extension is understood here, so a token that marks one as critical must not
    // be taken as if it were understood.
    if (header_.count("crit") != 0) {
        throw std::invalid_argument("critical header extensions are not supported");
    }
    payload_ = parseObject(text.substr(headerEnd + 1, payloadEnd_ - headerEnd - 1));
    signature_ = base64::decode_url(text.substr(payloadEnd_ + 1));
}

const std::string& decoded_jwt::get_algorithm() const {
    return stringMember(header_, "alg");
}

const std::string& decoded_jwt::get_key_id() const {
    return stringMember(header_, "kid");
}

} // namespace jwt
