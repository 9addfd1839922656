/*
 * Tests text helpers on ordinary and edge inputs: conversion between Unicode encodings, numbers to
 * and from text, UUIDs and ISO 8601 times, and also a running count of socket start-ups. Tables of
 * input and expected result drive much of it, with refused input listed beside accepted input.
 * Floating-point and time output is also fed back through the matching parser and must give the
 * starting value. Small helper functions build a std::string from the fixed buffers the formatters
 * write to, so that the tests compare plain strings.
 */
#include <korvane/utils/core/time_point.hpp>
#include <korvane/utils/core/uuid.hpp>
#include <korvane/utils/network/sockets.hpp>
#include <korvane/utils/numeric/format_number.hpp>
#include <korvane/utils/numeric/parse_number.hpp>
#include <korvane/utils/string/utf.hpp>

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

using namespace korvane::utils;
using namespace std::chrono_literals;
using string::detail::CodeUnitCounter;
using string::detail::Decoder;
using string::detail::Encoder;

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string kReplacement = "\xEF\xBF\xBD";

// Converts with the two passes the plug-in uses and checks that the counted length fits.
template <std::size_t N, class Unit> std::string convert(std::basic_string_view<Unit> text) {
    // The template argument 1 selects one-byte units, so the counter adds up UTF-8 bytes while N
    // is the size of the input's units.
    CodeUnitCounter<1> counter;
    Decoder<N> counting;
    for (Unit unit : text)
        counting.handleCodeUnit(static_cast<std::uint32_t>(unit), counter);
    // A sequence cut off by the end of the text is only noticed here. For a lone 0xD800 the
    // decoder must wait for a second half, so without this call its replacement would be missing
    // from the count.
    counting.handleEnd(counter);
    std::string out;
    // The second pass needs a fresh decoder, because a decoder carries a half-read sequence from
    // one unit to the next.
    Decoder<N> decoding;
    Encoder<1> encoder;
    for (Unit unit : text) {
        decoding.handleCodeUnit(static_cast<std::uint32_t>(unit), encoder);
        // Taken after each unit, the output may be empty or hold several characters: 0xD800 gives
        // nothing yet, and the x after it then gives the replacement and the x together.
        out += encoder.take();
    }
    decoding.handleEnd(encoder);
    out += encoder.take();
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_EQ(out.size(), counter.size());
    return out;
}

// An unpaired half becomes one replacement and the unit after it is still read by itself. In D800
// D800 DC00 the first half is replaced, and the second pairs with DC00 to give U+10000. DBFF DFFF
// is the highest pair, 0x10000 + (0x3FF << 10) + 0x3FF = 0x10FFFF.
TEST(Utf, DecodesUtf16WithSurrogates) {
    const struct {
        std::u16string text;
        std::string utf8;
    } cases[] = {
        {u"A\u00e9\u20ac", "A\xC3\xA9\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::u16string{0xD800}, kReplacement},
        {std::u16string{0xDC00, u'x'}, kReplacement + "x"},
        {std::u16string{0xD800, u'x'}, kReplacement + "x"},
        {std::u16string{0xD800, 0xD800, 0xDC00}, kReplacement + "\xF0\x90\x80\x80"},
        {std::u16string{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
        {u"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(convert<2>(std::u16string_view(c.text)), c.utf8);
}

// One unit is one code point here, so surrogate values are never joined, and 0x110000 is the first
// value past the Unicode range.
TEST(Utf, DecodesUtf32AndWideText) {
    const struct {
        std::u32string text;
        std::string utf8;
    } cases[] = {
        {U"A\u00e9\U0001F600", "A\xC3\xA9\xF0\x9F\x98\x80"},
        {std::u32string{0xD800, U'x'}, kReplacement + "x"},
        {std::u32string{0x110000}, kReplacement},
        {std::u32string{0x10FFFF}, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(convert<4>(std::u32string_view(c.text)), c.utf8);
    // The emoji takes two wide units on Windows and one where wchar_t has 32 bits; both must give
    // the same four bytes.
    EXPECT_EQ(string::detail::toUtf8(std::wstring_view(L"\u00e9\U0001F600")),
              "\xC3\xA9\xF0\x9F\x98\x80");
    // A lone surrogate is invalid whether wide text is UTF-16 (Windows) or UTF-32.
    const std::wstring loneSurrogate{L'x', static_cast<wchar_t>(0xD800)};
    EXPECT_EQ(string::detail::toUtf8(std::wstring_view(loneSurrogate)), "x" + kReplacement);
}

// A valid but unfinished start counts as one broken part: E2 82 before x gives a single
// replacement. Bytes that can't continue what came before are replaced one by one. C0 never starts
// a character, ED A0 would begin a surrogate and F4 90 would pass U+10FFFF, so those texts give
// two, three and four replacements.
TEST(Utf, DecodesUtf8ReplacingEachBrokenPart) {
    const struct {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"A\xC3\xA9\xF0\x9F\x98\x80", u"A\u00e9\U0001F600"},
        {"\xC3", u"\uFFFD"},
        {"\xC3x", u"\uFFFDx"},
        {"\xE2\x82x", u"\uFFFDx"},
        {"\xC0\xAF", u"\uFFFD\uFFFD"},
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xF0\x9F\x98", u"\uFFFD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(string::detail::fromUtf8<char16_t>(c.utf8), c.utf16);
    EXPECT_EQ(string::detail::fromUtf8<char32_t>("\xF0\x9F\x98\x80"), U"\U0001F600");
}

// The buffer is sized for the longest text of T and isn't searched for a terminating zero; the
// result of formatNumber bounds the string.
template <class T> std::string format(T value) {
    char buffer[numeric::detail::kMaxFormattedLength<T>];
    return std::string(buffer, numeric::detail::formatNumber<char>(buffer, value));
}

// T appears only in the return type, so callers must name it. A failed parse is reported with its
// text and the test goes on.
template <class T> T readBack(const std::string& text) {
    T value{};
    EXPECT_EQ(numeric::parseNumber(text, value), std::errc{}) << text;
    return value;
}

// The lowest int64 has no positive counterpart in its own type, so a formatter that simply negated
// it would overflow.
TEST(FormatNumber, WritesIntegersAtTheirLimits) {
    EXPECT_EQ(format(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(format(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
    EXPECT_EQ(format(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(format(std::uint64_t{0}), "0");
}

// Shortest is judged in the value's own type: 0.1f gives 0.1, although the same float widened to
// double would need many more digits. The sign of negative zero is kept.
TEST(FormatNumber, WritesTheShortestTextThatReadsBack) {
    EXPECT_EQ(format(0.1), "0.1");
    EXPECT_EQ(format(71.5), "71.5");
    EXPECT_EQ(format(0.1f), "0.1");
    EXPECT_EQ(format(-0.0), "-0");
    EXPECT_EQ(format(1e100), "1e+100");
    const double doubles[] = {
        std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
        std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::min(), 1.0 / 3.0};
    for (double value : doubles)
        EXPECT_EQ(readBack<double>(format(value)), value);
    const float floats[] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
                            std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::min()};
    for (float value : floats)
        EXPECT_EQ(readBack<float>(format(value)), value);

    // The engine's sequence is fixed by the C++ standard, so this seed gives the same values on
    // every platform. Random bit patterns reach all exponents, subnormals included, which random
    // decimal values would hardly do.
    std::mt19937_64 random(42);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t bits = random();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        float f;
        const auto low = static_cast<std::uint32_t>(bits);
        std::memcpy(&f, &low, sizeof f);
        // Infinities and NaNs are left out: parseNumber refuses their text, and a NaN doesn't even
        // equal itself.
        if (std::isfinite(d)) {
            ASSERT_EQ(readBack<double>(format(d)), d);
        }
        if (std::isfinite(f)) {
            ASSERT_EQ(readBack<float>(format(f)), f);
        }
    }
}

// The same results with every standard library: correctly rounded, subnormals kept, overflow and
// a non-zero number that rounds to zero refused, the whole text or nothing.
TEST(ParseNumber, ReadsDecimalTextTheSameEverywhere) {
    // Exactly half the smallest subnormal: a tie, rounded to the even neighbour, zero.
    const std::string halfOfSmallest =
        "2."
        "470328229206232720882843964341106861825299013071623822127928412503377536351043759326499181"
        "808179961898982823477228588654633283551779698981993873980053909390631503565951557022639229"
        "085839244910518443593180284993653615250031937045767824921936562366986365848075700158576926"
        "990370631192827955855133292783433840935197801553124659726357957462276646527282722005637400"
        "648549997709659947045402082816622623785739345073633900796776193057750674017632467360096895"
        "134053553745851666113422376667860416215968046191446729184030053005753084904876539171138659"
        "164623952491262365388187963623937328042389101867234849766823508986338858792562830275599565"
        "752445550725518931369083625477918694866799496832404970582102851318545139621383772282614543"
        "7693412532098591327667236328125e-324";
    // An empty error means success. For a refused text the value field isn't used.
    struct Case {
        std::string text;
        std::errc error;
        double value;
    };
    // 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the even one, ...992;
    // a single non-zero digit far behind the point tips it to ...994. Likewise, halfOfSmallest
    // with its five-character exponent cut off and one more digit 1 added lies just above the tie
    // and gives the smallest subnormal. The text with 400 zeros means 10^-401 * 10^400 = 0.1, so
    // the exponent can't be judged before the digits' position is known.
    const Case cases[] = {
        {"0.1", {}, 0.1},
        {"-71.5e0", {}, -71.5},
        {"1E+2", {}, 100.0},
        {"1.", {}, 1.0},
        {".5", {}, 0.5},
        {"-0.0", {}, -0.0},
        {"0e999999999999999999999", {}, 0.0},
        {"1.7976931348623157e308", {}, std::numeric_limits<double>::max()},
        {"1.7976931348623158e308", {}, std::numeric_limits<double>::max()},
        {"2.2250738585072011e-308", {}, 2.2250738585072009e-308},
        {"4.9e-324", {}, std::numeric_limits<double>::denorm_min()},
        {"2.4703282292062328e-324", {}, std::numeric_limits<double>::denorm_min()},
        {halfOfSmallest.substr(0, halfOfSmallest.size() - 5) + "1e-324",
         {},
         std::numeric_limits<double>::denorm_min()},
        {"9007199254740993.0", {}, 9007199254740992.0},
        {"9007199254740993.00000000000000000000000000001", {}, 9007199254740994.0},
        {"0." + std::string(400, '0') + "1e400", {}, 0.1},
        {"1.7976931348623159e308", std::errc::result_out_of_range, 0},
        {"-1e400", std::errc::result_out_of_range, 0},
        {"1e999999999999999999999", std::errc::result_out_of_range, 0},
        {"1e-400", std::errc::result_out_of_range, 0},
        {halfOfSmallest, std::errc::result_out_of_range, 0},
        {"2.4e-324", std::errc::result_out_of_range, 0},
        {"", std::errc::invalid_argument, 0},
        {"-", std::errc::invalid_argument, 0},
        {".", std::errc::invalid_argument, 0},
        {"+1", std::errc::invalid_argument, 0},
        {"1e", std::errc::invalid_argument, 0},
        {"1e+", std::errc::invalid_argument, 0},
        {"1.5x", std::errc::invalid_argument, 0},
        {"0x10", std::errc::invalid_argument, 0},
        {"inf", std::errc::invalid_argument, 0},
        {"nan", std::errc::invalid_argument, 0},
        {"1,5", std::errc::invalid_argument, 0},
    };
    for (const Case& c : cases) {
        // 42 is a marker: a refused text must leave the output variable untouched.
        double value = 42;
        EXPECT_EQ(numeric::parseNumber(c.text, value), c.error) << c.text;
        const double expected = c.error == std::errc{} ? c.value : 42;
        EXPECT_EQ(value, expected) << c.text;
        // Needed besides the comparison above, because -0.0 == 0.0 is true.
        EXPECT_EQ(std::signbit(value), std::signbit(expected)) << c.text;
#ifdef __cpp_lib_to_chars
        // Where the standard library reads floating-point text too, it agrees on every number.
        if (c.error != std::errc::invalid_argument) {
            // The marker works here too, as from_chars leaves the value unmodified on a range
            // error. Invalid texts are skipped because from_chars accepts a leading part, such as
            // the 1.5 of 1.5x.
            double standard = 42;
            const auto result =
                std::from_chars(c.text.data(), c.text.data() + c.text.size(), standard);
            EXPECT_EQ(result.ec, c.error) << c.text;
            EXPECT_EQ(standard, expected) << c.text;
        }
#endif
    }
    float single = 0;
    EXPECT_EQ(numeric::parseNumber("3.4028235e38", single), std::errc{});
    EXPECT_EQ(single, std::numeric_limits<float>::max());
    // 3.5e38 would fit a double; the range that counts is that of the output's type.
    EXPECT_EQ(numeric::parseNumber("3.5e38", single), std::errc::result_out_of_range);
    std::uint16_t port = 0;
    EXPECT_EQ(numeric::parseNumber("65535", port), std::errc{});
    EXPECT_EQ(port, 65535);
    EXPECT_EQ(numeric::parseNumber("65536", port), std::errc::result_out_of_range);
    // A trailing space is refused like any other leftover character.
    EXPECT_EQ(numeric::parseNumber("80 ", port), std::errc::invalid_argument);
}

TEST(Uuid, ParsesAndFormatsCanonicalText) {
    // Being constexpr, this makes the compiler parse the text, and the assertion below checks that
    // the bytes keep the order of the text.
    constexpr core::Uuid id{"367774a9-8ab2-4db1-bdf7-5b547a653288"};
    static_assert(id.bytes()[0] == 0x36 && id.bytes()[15] == 0x88);
    EXPECT_EQ(id.toString(), "367774a9-8ab2-4db1-bdf7-5b547a653288");
    // Upper-case digits are read, while toString writes lower case.
    EXPECT_EQ(core::Uuid::parse("367774A9-8AB2-4DB1-BDF7-5B547A653288"), id);
    EXPECT_TRUE(core::Uuid{}.isNil());
    // The last text has braces but still the canonical 36 characters, so a check of the length
    // alone would let it through.
    for (const char* bad :
         {"", "367774a9-8ab2-4db1-bdf7-5b547a65328", "367774a9x8ab2-4db1-bdf7-5b547a653288",
          "367774a9-8ab2-4db1-bdf7-5b547a65328g", "{367774a9-8ab2-4db1-bdf7-5b547a6532}"})
        EXPECT_FALSE(core::Uuid::parse(bad)) << bad;
    // The constructor throws on bad text where parse returns an empty result.
    EXPECT_THROW(core::Uuid{std::string_view("nope")}, std::invalid_argument);
}

// The offset shifts the written clock time and is written after it; the instant stays the same. An
// exception from formatTimePoint passes through to the caller.
std::string formatTime(core::TimePoint time, std::chrono::minutes offset) {
    char buffer[core::kMaxTimePointTextLength];
    return std::string(buffer, core::formatTimePoint(buffer, time, offset));
}

// A tick is 100 ns, so -5'000'000 ticks is half a second before 1970 and must be written as
// 23:59:59.5 of the day before. Trailing zeros of the fraction are dropped. Years beyond four
// digits carry a sign. The last two cases shift the extreme tick values further outwards, where
// adding the offset in 64-bit ticks would overflow.
TEST(TimePoint, FormatsIso8601AndReadsItBack) {
    using core::TimePoint;
    using core::TimeTicks;
    const struct {
        TimePoint time;
        std::chrono::minutes offset;
        std::string text;
    } cases[] = {
        {TimePoint{}, 0min, "1970-01-01T00:00:00Z"},
        {TimePoint{TimeTicks{1}}, 0min, "1970-01-01T00:00:00.0000001Z"},
        {TimePoint{TimeTicks{-5'000'000}}, 0min, "1969-12-31T23:59:59.5Z"},
        {TimePoint{}, -150min, "1969-12-31T21:30:00-02:30"},
        {TimePoint{}, 23h + 59min, "1970-01-01T23:59:00+23:59"},
        {TimePoint{TimeTicks{std::numeric_limits<std::int64_t>::max()}}, 0min,
         "+31197-09-14T02:48:05.4775807Z"},
        {TimePoint{TimeTicks{std::numeric_limits<std::int64_t>::min()}}, 0min,
         "-27258-04-19T21:11:54.5224192Z"},
        {TimePoint{TimeTicks{std::numeric_limits<std::int64_t>::min()}}, -(23h + 59min),
         "-27258-04-18T21:12:54.5224192-23:59"},
        {TimePoint{TimeTicks{std::numeric_limits<std::int64_t>::max()}}, 23h + 59min,
         "+31197-09-15T02:47:05.4775807+23:59"},
    };
    for (const auto& c : cases) {
        const std::string text = formatTime(c.time, c.offset);
        EXPECT_EQ(text, c.text);
        EXPECT_LE(text.size(), core::kMaxTimePointTextLength);
        // Reading takes the offset off again: 23:59 at +23:59 is the epoch.
        EXPECT_EQ(core::parseTimePoint(text), c.time) << text;
    }
    // Offsets stop at 23:59 in either direction.
    EXPECT_THROW(formatTime(TimePoint{}, 24h), std::out_of_range);
}

TEST(TimePoint, ReadsOtherIso8601FormsAndRefusesBadText) {
    using core::TimePoint;
    EXPECT_EQ(core::parseTimePoint("1970-01-01t01:00+01:00"), TimePoint{});
    // Digits finer than a tick are cut off, not rounded: .123456789 s is 1234567.89 ticks and
    // gives 1234567.
    EXPECT_EQ(core::parseTimePoint("1970-01-01 00:00:00.123456789z"),
              TimePoint{core::TimeTicks{1234567}});
    // Seconds may be left out but the zone may not, and it needs its colon. Year 99999 is well
    // formed but lies beyond the last tick, which falls in 31197.
    for (const char* bad :
         {"", "1970-01-01", "1970-01-01T00:00", "1970-13-01T00:00Z", "1970-02-30T00:00Z",
          "1970-01-01T24:00Z", "1970-01-01T00:00:60Z", "1970-01-01T00:00:00.Z",
          "1970-01-01T00:00+0100", "1970-1-01T00:00Z", "+99999-01-01T00:00Z", "1970-01-01T00:00Z "})
        EXPECT_FALSE(core::parseTimePoint(bad)) << bad;
}

TEST(Network, CountsSocketStartUps) {
    // Compared with the count at the start, as earlier calls in the same process may already have
    // raised it. Repeated calls count too, not just the first.
    const auto before = network::initWindowsSocketsCount();
    network::initWindowsSockets();
    network::initWindowsSockets();
    EXPECT_EQ(network::initWindowsSocketsCount(), before + 2);
}

} // namespace
