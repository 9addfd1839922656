// Decodes any text as a JSON Web Token and reads what the authentication reads from it. Decoding
// either throws one of its documented errors or gives a token whose header "alg" and "kid",
// payload claims and time claims can be read.
#include "jwt/DecodedJwt.hpp"
#include "jwt/Errors.hpp"
#include "jwt/Lifetime.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

using jwt::traits::kazuho_picojson;

// Reads a value through the accessor of its type, and as text.
void readValue(const picojson::value& value) {
    switch (kazuho_picojson::get_type(value)) {
    case jwt::json::type::boolean:
        value.get<bool>();
        break;
    case jwt::json::type::integer:
        value.get<std::int64_t>();
        break;
    case jwt::json::type::number:
        value.get<double>();
        break;
    case jwt::json::type::string:
        kazuho_picojson::as_string(value);
        break;
    case jwt::json::type::array:
        for (const auto& element : kazuho_picojson::as_array(value)) {
            readValue(element);
        }
        break;
    case jwt::json::type::object:
        for (const auto& [name, member] : kazuho_picojson::as_object(value)) {
            readValue(member);
        }
        break;
    case jwt::json::type::null:
        break;
    }
    try {
        kazuho_picojson::as_string(value);
    } catch (const jwt::error::bad_cast&) {
    }
    value.to_str();
}

void readClaims(const jwt::decoded_jwt& token) {
    // Absent or not of the type asked for: the errors the verification answers with a refusal.
    const auto read = [](auto accessor) {
        try {
            accessor();
        } catch (const jwt::error::claim_not_present_exception&) {
        } catch (const jwt::error::bad_cast&) {
        }
    };
    read([&] { token.get_algorithm(); });
    read([&] { token.get_key_id(); });
    read([&] { jwt::check_lifetime(token.get_payload_json(), 0); });
    for (const auto& [name, value] : token.get_payload_json()) {
        readValue(value);
    }
    token.get_signing_input();
    token.get_signature();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        readClaims(jwt::decoded_jwt(std::string(reinterpret_cast<const char*>(data), size)));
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
