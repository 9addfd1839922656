/*
 * Splits a token at its first two dots, then decodes and parses the parts in the constructor, so
 * an object exists only for well-formed text. The parts are kept as offsets into the stored token,
 * not as views, so they stay right when the object is copied or moved. Claim lookups share one
 * helper that throws for an absent name.
 */
#include "jwt/DecodedJwt.hpp"

#include <stdexcept>

#include "jwt/Base64.hpp"
#include "jwt/Errors.hpp"

namespace jwt {
namespace {

template <typename Traits> typename Traits::object_type parseObject(std::string_view base64) {
    typename Traits::value_type value;
    if (!Traits::parse(value, base64::decode_url(base64))) {
        throw error::invalid_json_exception();
    }
    // Take the parsed object over instead of copying it.
    auto& object = const_cast<typename Traits::object_type&>(Traits::as_object(value));
    // The explicit move is needed because object is a reference, and returning it plainly would
    // copy. It is harmless to value, a local that ends here.
    return std::move(object);
}

// Returns a reference into the object, so it is valid only while that object lives; get_algorithm
// and get_key_id pass it on to their callers.
template <typename Object> const auto& lookup(const Object& object, const std::string& name) {
    const auto it = object.find(name);
    if (it == object.end()) {
        throw error::claim_not_present_exception();
    }
    return it->second;
}

} // namespace

template <typename Traits>
decoded_jwt<Traits>::decoded_jwt(std::string token) : token_(std::move(token)) {
    headerEnd_ = token_.find('.');
    if (headerEnd_ == npos) {
        throw std::invalid_argument("invalid token supplied");
    }
    // For "aa.bb.cc" the offsets are 2 and 5. A third dot is not searched for: it lands in the
    // signature part, where decode_url throws because a dot is outside the alphabet.
    payloadEnd_ = token_.find('.', headerEnd_ + 1);
    if (payloadEnd_ == npos) {
        throw std::invalid_argument("invalid token supplied");
    }
    // Both offsets must be set before this, as the part getters compute their views from them.
    header_ = parseObject<Traits>(get_header_base64());
    // No header extension is understood here, so a token that marks one as critical must not
    // be taken as if it were understood.
    if (header_.count("crit") != 0) {
        throw std::invalid_argument("critical header extensions are not supported");
    }
    payload_ = parseObject<Traits>(get_payload_base64());
    signature_ = base64::decode_url(get_signature_base64());
}

template <typename Traits>
typename decoded_jwt<Traits>::claim_type
decoded_jwt<Traits>::get_header_claim(const std::string& name) const {
    return claim_type(lookup(header_, name));
}

template <typename Traits>
typename decoded_jwt<Traits>::claim_type
decoded_jwt<Traits>::get_payload_claim(const std::string& name) const {
    return claim_type(lookup(payload_, name));
}

template <typename Traits> const std::string& decoded_jwt<Traits>::get_algorithm() const {
    return Traits::as_string(lookup(header_, "alg"));
}

template <typename Traits> const std::string& decoded_jwt<Traits>::get_key_id() const {
    return Traits::as_string(lookup(header_, "kid"));
}

template class decoded_jwt<traits::kazuho_picojson>;

} // namespace jwt
