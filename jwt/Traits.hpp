// The JSON library behind the toolkit: picojson, with 64-bit integers (PICOJSON_USE_INT64).
//
// `traits::kazuho_picojson` names the value types, the typed accessors the toolkit reads tokens
// and key sets with, and the parser; every accessor throws jwt::error::bad_cast (a
// std::bad_cast) when the value has another type:
//
//     const std::string& kid = jwt::traits::kazuho_picojson::as_string(value); // or bad_cast
#pragma once

#include <string>

#include <picojson.h>

#ifndef PICOJSON_USE_INT64
#error "the JWT toolkit needs picojson with PICOJSON_USE_INT64"
#endif

namespace jwt {

namespace json {
enum class type { boolean, integer, number, string, array, object, null };
} // namespace json

namespace traits {

struct kazuho_picojson {
    using value_type = picojson::value;
    using object_type = picojson::object;
    using array_type = picojson::array;
    using string_type = std::string;

    static json::type get_type(const value_type& value);
    static const object_type& as_object(const value_type& value);
    static const array_type& as_array(const value_type& value);
    static const string_type& as_string(const value_type& value);

    // Parses text into a value; false when the text is not one complete JSON value.
    static bool parse(value_type& value, const string_type& text);
    static string_type serialize(const value_type& value);
};

} // namespace traits

} // namespace jwt
