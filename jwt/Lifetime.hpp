// The lifetime of a token from its time claims, "nbf" and "exp": NumericDates, i.e. any JSON
// number of seconds since 1970 (integer, fraction or exponent), compared with the current whole
// second, both ends inclusive:
//
//     switch (jwt::check_lifetime(token.get_payload_json(), now)) {
//     case jwt::lifetime::not_yet_valid: ...
//     case jwt::lifetime::expired: ...
//     case jwt::lifetime::valid: ...
//     }
//
// "iat" is not compared (a token issued "in the future" by a clock ahead of ours is fine), but
// it too must be a number when present. A claim that is present but no JSON number throws
// jwt::error::bad_cast; all are read, and their types tested, before any is compared. A huge
// value (1e300) is simply far away.
#pragma once

#include <cstdint>

#include <picojson.h>

namespace jwt {

enum class lifetime { valid, not_yet_valid, expired };

lifetime check_lifetime(const picojson::object& payload, std::int64_t now);

} // namespace jwt
