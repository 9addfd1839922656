#include "jwt/Traits.hpp"

#include <cstdint>

#include "jwt/Errors.hpp"

namespace jwt::traits {

json::type kazuho_picojson::get_type(const value_type& value) {
    if (value.is<bool>()) {
        return json::type::boolean;
    }
    // Must come before the double test, because picojson also answers is<double>() with true for
    // an integer. 5 is an integer here, 5.0 a number.
    if (value.is<std::int64_t>()) {
        return json::type::integer;
    }
    if (value.is<double>()) {
        return json::type::number;
    }
    if (value.is<std::string>()) {
        return json::type::string;
    }
    if (value.is<picojson::array>()) {
        return json::type::array;
    }
    if (value.is<picojson::object>()) {
        return json::type::object;
    }
    return json::type::null;
}

const kazuho_picojson::object_type& kazuho_picojson::as_object(const value_type& value) {
    if (!value.is<object_type>()) {
        throw error::bad_cast();
    }
    return value.get<object_type>();
}

const kazuho_picojson::array_type& kazuho_picojson::as_array(const value_type& value) {
    if (!value.is<array_type>()) {
        throw error::bad_cast();
    }
    return value.get<array_type>();
}

const kazuho_picojson::string_type& kazuho_picojson::as_string(const value_type& value) {
    if (!value.is<string_type>()) {
        throw error::bad_cast();
    }
    return value.get<string_type>();
}

bool kazuho_picojson::parse(value_type& value, const string_type& text) {
    std::string err;
    // The iterator form of parse stops after the first value and does not mind what follows, so
    // the rest is checked below: "{} x" parses, yet is refused. The value may already be
    // overwritten when false is returned.
    auto end = picojson::parse(value, text.begin(), text.end(), &err);
    if (!err.empty()) {
        return false;
    }
    // Only white space may follow the value.
    for (; end != text.end(); ++end) {
        if (*end != ' ' && *end != '\t' && *end != '\n' && *end != '\r') {
            return false;
        }
    }
    return true;
}

kazuho_picojson::string_type kazuho_picojson::serialize(const value_type& value) {
    return value.serialize();
}

} // namespace jwt::traits
