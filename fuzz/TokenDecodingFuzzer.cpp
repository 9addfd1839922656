// Decodes any text as a JSON Web Token and reads what the authentication reads from it. Decoding
// either throws one of its documented errors or gives a token whose header and payload claims
// can be read with the typed accessors.
#include "jwt/DecodedJwt.hpp"
#include "jwt/Errors.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

using Token = jwt::decoded_jwt<jwt::traits::kazuho_picojson>;
using Traits = jwt::traits::kazuho_picojson;

// Reads a value through the accessor of its type, and through one of another type.
void readValue(const picojson::value& value) {
    const jwt::basic_claim<Traits> claim(value);
    switch (claim.get_type()) {
    case jwt::json::type::boolean:
        claim.as_boolean();
        break;
    case jwt::json::type::integer:
        claim.as_integer();
        break;
    case jwt::json::type::number:
        claim.as_number();
        break;
    case jwt::json::type::string:
        claim.as_string();
        break;
    case jwt::json::type::array:
        for (const auto& element : claim.as_array()) {
            readValue(element);
        }
        break;
    case jwt::json::type::object:
        for (const auto& [name, member] : claim.as_object()) {
            readValue(member);
        }
        break;
    case jwt::json::type::null:
        break;
    }
    try {
        claim.as_integer();
    } catch (const jwt::error::bad_cast&) {
    }
    value.to_str();
}

void readClaims(const Token& token) {
    // Absent or not a string: the errors the verification answers with a refusal.
    const auto read = [](auto accessor) {
        try {
            accessor();
        } catch (const jwt::error::claim_not_present_exception&) {
        } catch (const jwt::error::bad_cast&) {
        }
    };
    read([&] { token.get_algorithm(); });
    read([&] { token.get_key_id(); });
    read([&] { token.get_header_claim("typ").as_string(); });
    for (const auto& [name, value] : token.get_header_json()) {
        readValue(value);
    }
    for (const auto& [name, value] : token.get_payload_json()) {
        readValue(token.get_payload_claim(name).to_json());
    }
    token.get_signing_input();
    token.get_signature();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        readClaims(Token(std::string(reinterpret_cast<const char*>(data), size)));
    } catch (const std::invalid_argument&) {
        // not three dot-separated parts
    } catch (const jwt::error::invalid_json_exception&) {
        // a part that is no JSON
    } catch (const jwt::error::bad_cast&) {
        // JSON that is no object
    } catch (const std::runtime_error&) {
        // bad base64url
    }
    return 0;
}
