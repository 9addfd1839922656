// Base64 in the two alphabets a JWT toolkit meets: the standard one with "=" fill (certificates
// in a JWKS "x5c") and the URL-safe one without fill (the parts of a token).
//
//     std::string der = jwt::base64::decode(x5c);       // throws std::runtime_error on bad input
//     std::string part = jwt::base64::encode_url(json); // no "=" at the end
//
// decode_url also refuses a last character whose unused low bits are not zero, so that a token
// part has exactly one spelling.
#pragma once

#include <string>
#include <string_view>

namespace jwt::base64 {

std::string encode(std::string_view bytes);
std::string decode(std::string_view text);
std::string encode_url(std::string_view bytes);
std::string decode_url(std::string_view text);

} // namespace jwt::base64
