#include "jwt/Lifetime.hpp"

#include "jwt/Errors.hpp"

namespace jwt {
namespace {

// -1, 0 or 1 as the date lies before, at or after the second `now`. Integers are compared as
// integers, so that dates beyond the exact range of a double keep their order.
int compare(const picojson::value& date, std::int64_t now) {
    if (date.is<std::int64_t>()) {
        const std::int64_t value = date.get<std::int64_t>();
        return value < now ? -1 : value > now ? 1 : 0;
    }
    if (!date.is<double>()) {
        throw error::bad_cast();
    }
    const double value = date.get<double>();
    const auto second = static_cast<double>(now);
    return value < second ? -1 : value > second ? 1 : 0;
}

const picojson::value* find(const picojson::object& payload, const char* name) {
    const auto it = payload.find(name);
    return it == payload.end() ? nullptr : &it->second;
}

} // namespace

lifetime check_lifetime(const picojson::object& payload, std::int64_t now) {
    const picojson::value* notBefore = find(payload, "nbf");
    const picojson::value* expires = find(payload, "exp");
    const int start = notBefore != nullptr ? compare(*notBefore, now) : -1;
    const int end = expires != nullptr ? compare(*expires, now) : 1;
    if (const picojson::value* issued = find(payload, "iat")) {
        // Only its type matters: compare throws for a value that is no number.
        static_cast<void>(compare(*issued, now));
    }
    if (start > 0) {
        return lifetime::not_yet_valid;
    }
    if (end < 0) {
        return lifetime::expired;
    }
    return lifetime::valid;
}

} // namespace jwt
