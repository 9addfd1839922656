/*
 * Checks how check_lifetime judges the "exp", "nbf" and "iat" claims of a payload against a given
 * time. The time is passed in as a number, so the results do not depend on the clock.
 */
#include "jwt/Lifetime.hpp"

#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

namespace jwt::test {
namespace {

// The second 1000, so that whole-second comparisons are visible.
constexpr std::int64_t kNow = 1000;

lifetime of(const std::string& claim, const picojson::value& value) {
    picojson::object payload;
    payload[claim] = value;
    return check_lifetime(payload, kNow);
}

TEST(Lifetime, TimeClaimsAreNumericDatesWithoutLeeway) {
    // Both limits include their own second: at 1000, an "exp" or "nbf" of 1000 is valid. Fractions
    // count, so 999.5 has expired and 1000.5 has not begun; cutting 1000.5 to 1000 would accept it
    // too early. 1e300 does not fit in 64 bits and must still compare correctly.
    const std::vector<std::tuple<std::string, picojson::value, lifetime>> cases{
        {"exp", picojson::value(std::int64_t{1000}), lifetime::valid},
        {"exp", picojson::value(std::int64_t{999}), lifetime::expired},
        {"exp", picojson::value(999.5), lifetime::expired},
        {"exp", picojson::value(1e300), lifetime::valid},
        {"nbf", picojson::value(std::int64_t{1000}), lifetime::valid},
        {"nbf", picojson::value(std::int64_t{1001}), lifetime::not_yet_valid},
        {"nbf", picojson::value(1000.5), lifetime::not_yet_valid},
        {"nbf", picojson::value(-1e300), lifetime::valid},
        // "iat" is never compared: a token issued "in the future" by a clock ahead of ours is
        // fine.
        {"iat", picojson::value(std::int64_t{1000}), lifetime::valid},
        {"iat", picojson::value(1000.5), lifetime::valid},
        {"iat", picojson::value(std::int64_t{9999999999}), lifetime::valid},
    };
    for (const auto& [claim, value, expected] : cases) {
        EXPECT_EQ(of(claim, value), expected) << claim << " " << value.serialize();
    }
    // No time claim is required, so an empty payload is valid.
    EXPECT_EQ(check_lifetime({}, kNow), lifetime::valid);
}

// Both claims fail at 1000, so the result shows which one is looked at first.
TEST(Lifetime, NotYetValidIsJudgedBeforeExpired) {
    picojson::object payload;
    payload["nbf"] = picojson::value(std::int64_t{1001});
    payload["exp"] = picojson::value(std::int64_t{999});
    EXPECT_EQ(check_lifetime(payload, kNow), lifetime::not_yet_valid);
}

TEST(Lifetime, TimeClaimThatIsNoNumberThrows) {
    for (const auto& value : {picojson::value("1000"), picojson::value(), picojson::value(true)}) {
        // "iat" is included because its type is checked even though its value is not compared. A
        // null claim counts as present and throws, unlike a missing one.
        for (const std::string claim : {"exp", "iat", "nbf"}) {
            EXPECT_THROW(of(claim, value), std::bad_cast) << claim;
        }
    }
}

} // namespace
} // namespace jwt::test
