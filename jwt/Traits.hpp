// The JSON library behind the toolkit: picojson, with 64-bit integers (PICOJSON_USE_INT64).
//
// `traits::kazuho_picojson` names the value types and the typed accessors; every accessor throws
// jwt::error::bad_cast (a std::bad_cast) when the value has another type. `basic_claim` wraps one
// claim of a token:
//
//     auto exp = token.get_payload_claim("exp").as_integer(); // int64_t, or bad_cast
//     picojson::value aud = token.get_payload_claim("aud").to_json();
#pragma once

#include <cstdint>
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
    using integer_type = std::int64_t;
    using number_type = double;
    using boolean_type = bool;

    static json::type get_type(const value_type& value);
    static const object_type& as_object(const value_type& value);
    static const array_type& as_array(const value_type& value);
    static const string_type& as_string(const value_type& value);
    static integer_type as_integer(const value_type& value);
    static number_type as_number(const value_type& value);
    static boolean_type as_boolean(const value_type& value);

    // Parses text into a value; false when the text is not one complete JSON value.
    static bool parse(value_type& value, const string_type& text);
    static string_type serialize(const value_type& value);
};

} // namespace traits

template <typename Traits> class basic_claim {
public:
    using value_type = typename Traits::value_type;

    basic_claim() = default;
    explicit basic_claim(value_type value) : value_(std::move(value)) {}

    json::type get_type() const { return Traits::get_type(value_); }
    const value_type& to_json() const { return value_; }
    const typename Traits::string_type& as_string() const { return Traits::as_string(value_); }
    typename Traits::integer_type as_integer() const { return Traits::as_integer(value_); }
    typename Traits::number_type as_number() const { return Traits::as_number(value_); }
    typename Traits::boolean_type as_boolean() const { return Traits::as_boolean(value_); }
    const typename Traits::array_type& as_array() const { return Traits::as_array(value_); }
    const typename Traits::object_type& as_object() const { return Traits::as_object(value_); }

private:
    value_type value_;
};

} // namespace jwt
