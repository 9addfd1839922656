/*
 * Exercises korvane's generic element through the handles it gives out. Tests build an element
 * from settings with makeElement, take a read or write handle for one attribute, and compare the
 * returned error code or the value read back. A parameterized table pairs written values with what
 * an element of a given type must then hold, or with the error it must answer. Threads later share
 * the handles of one element to look for torn values, and the last tests pass the time to
 * simulate() themselves, so their results depend on no clock.
 */
#include <korvane/data/error.hpp>
#include <korvane/data/quality.hpp>
#include <korvane/model/attribute.hpp>
#include <korvane/model/generic_element.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using korvane::data::Error;
using korvane::data::make_error_code;
using korvane::data::Quality;
using korvane::data::ReadHandle;
using korvane::data::Variant;
using korvane::data::WriteHandle;
using korvane::model::Access;
using korvane::model::Attribute;
using korvane::model::GenericElement;
using korvane::model::ValueType;
using korvane::model::WriteFailure;
using korvane::utils::core::TimePoint;
using korvane::utils::core::Uuid;

// The fixed name matters to RefusesBadSettings, which looks for it in quotes in the error text, so
// change both together. Settings that create() refuses make it throw, and the exception passes
// through here to the test.
std::shared_ptr<GenericElement> makeElement(GenericElement::Settings settings) {
    return GenericElement::create("plant.element", std::move(settings));
}

// Values are compared with EXPECT_TRUE: gtest's printer for variants needs a char8_t printer
// that the installed gtest library lacks.
Variant readValue(const GenericElement& element, std::string_view attribute = "value") {
    Variant value;
    const std::error_code error = element.attributeReadHandle(attribute).read(value);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one. After a failed read the test goes on with whatever the Variant
    // then holds.
    EXPECT_FALSE(error) << error.message();
    return value;
}

TEST(PlatformError, CodesCompareByCategoryAndValueAndHaveMessages) {
    const std::error_code gone = make_error_code(Error::elementGone);
    EXPECT_EQ(gone, Error::elementGone);
    EXPECT_NE(gone, Error::ioError);
    // The same number as elementGone in a different category: error codes are equal only when both
    // category and value match.
    EXPECT_NE(gone, std::error_code(7, std::generic_category()));
    EXPECT_EQ(gone.value(), 7);
    EXPECT_EQ(make_error_code(Error::wrongType).message(),
              "the value has the wrong type for this element");
    // The range ends at 7, the value of elementGone; a code numbered above that is not checked
    // until the bound is raised.
    for (int value = 1; value <= 7; ++value)
        EXPECT_FALSE(std::error_code(value, korvane::data::errorCategory()).message().empty());
}

TEST(PlatformQuality, NamesRoundTrip) {
    for (Quality quality : {Quality::good, Quality::uncertain, Quality::bad})
        EXPECT_EQ(korvane::data::parseQuality(korvane::data::toBasicString<char>(quality)),
                  quality);
    EXPECT_EQ(korvane::data::toBasicString<char>(Quality::uncertain), "uncertain");
    // Parsing is case-sensitive, and an unknown name gives a result that tests false instead of an
    // exception.
    EXPECT_FALSE(korvane::data::parseQuality("Good"));
}

TEST(PlatformElement, HandlesFollowAccessAndAttributes) {
    // Two elements with opposite access, so that a refusal for lack of access can be told from one
    // for an attribute that does not exist.
    auto readOnly = makeElement({.type = ValueType::int64,
                                 .access = Access::read,
                                 .attributes = {{"unit", std::string("degC")}}});
    auto writeOnly = makeElement({.type = ValueType::int64, .access = Access::write});

    // A handle is returned even when the attribute cannot be used, and comparing it with an Error
    // shows the reason it carries.
    EXPECT_TRUE(readOnly->attributeReadHandle("value") == Error::success);
    EXPECT_TRUE(readOnly->attributeReadHandle("unit") == Error::success);
    EXPECT_TRUE(readOnly->attributeReadHandle("missing") == Error::unknownAttribute);
    // Value and quality exist but cannot be written on a read-only element, hence notSupported; a
    // name the element lacks gives unknownAttribute.
    EXPECT_TRUE(readOnly->attributeWriteHandle(Attribute::kValue) == Error::notSupported);
    EXPECT_TRUE(readOnly->attributeWriteHandle(Attribute::kQuality) == Error::notSupported);
    EXPECT_TRUE(readOnly->attributeWriteHandle(Attribute("missing")) == Error::unknownAttribute);

    EXPECT_TRUE(writeOnly->attributeReadHandle("value") == Error::notSupported);
    // Write-only access closes reading of the value alone; the quality stays readable.
    EXPECT_TRUE(writeOnly->attributeReadHandle("quality") == Error::success);
    EXPECT_TRUE(writeOnly->attributeWriteHandle(Attribute::kValue) == Error::success);

    Variant value;
    // Using a refused handle returns the same error that the comparison showed, so a caller may
    // skip the comparison and check the result of read() or write().
    EXPECT_EQ(readOnly->attributeReadHandle("missing").read(value), Error::unknownAttribute);
    EXPECT_EQ(writeOnly->attributeReadHandle("value").read(value), Error::notSupported);
    EXPECT_EQ(readOnly->attributeWriteHandle(Attribute::kValue).write(Variant(true)),
              Error::notSupported);
    EXPECT_TRUE(readValue(*readOnly, "unit") == Variant(std::string("degC")));
    EXPECT_TRUE(readValue(*readOnly, "quality") == Variant(Quality::good));
}

TEST(PlatformElement, DefaultHandlesAndHandlesOfDestroyedElementsReportTheElementGone) {
    Variant value;
    // A handle made without an element behaves like one whose element was destroyed, so callers
    // have one case to handle.
    EXPECT_TRUE(ReadHandle() == Error::elementGone);
    EXPECT_EQ(ReadHandle().read(value), Error::elementGone);
    EXPECT_EQ(WriteHandle().write(Variant(1.0)), Error::elementGone);

    auto element = makeElement({.type = ValueType::float64});
    const ReadHandle read = element->attributeReadHandle("value");
    const WriteHandle write = element->attributeWriteHandle(Attribute::kValue);
    // Drops the test's only shared pointer while both handles are still held. They must not keep
    // the element alive, and using them afterwards must give an error and not touch freed memory.
    element.reset();
    EXPECT_EQ(read.read(value), Error::elementGone);
    EXPECT_EQ(write.write(Variant(1.0)), Error::elementGone);
}

TEST(PlatformElement, ConfiguredFailuresAffectOnlyTheirAttributes) {
    // The two kinds of failure are set separately: failReads lists attributes by name, while
    // failWrites picks the error that a write of the value reports. WriteFailure::gone yields
    // elementGone although the element still exists.
    auto element = makeElement({.type = ValueType::float64,
                                .attributes = {{"unit", std::string("degC")}},
                                .failReads = {"quality"},
                                .failWrites = WriteFailure::gone});
    Variant value;
    EXPECT_EQ(element->attributeReadHandle("quality").read(value), Error::ioError);
    EXPECT_FALSE(element->attributeReadHandle("value").read(value));
    EXPECT_EQ(element->attributeWriteHandle(Attribute::kValue).write(Variant(1.0)),
              Error::elementGone);

    auto failing = makeElement({.type = ValueType::float64, .failWrites = WriteFailure::io});
    EXPECT_EQ(failing->attributeWriteHandle(Attribute::kValue).write(Variant(1.0)), Error::ioError);
    // A failed write must leave the old value, here the 0.0 that a float64 element starts with.
    EXPECT_TRUE(readValue(*failing) == Variant(0.0));
}

TEST(PlatformElement, RefusesBadSettings) {
    // "value" and "quality" are built in, so an extra attribute may not take either name. A
    // failReads entry must name an attribute the element has, and "unit" was not configured here.
    EXPECT_THROW(makeElement({.attributes = {{"value", true}}}), std::invalid_argument);
    EXPECT_THROW(makeElement({.attributes = {{"quality", true}}}), std::invalid_argument);
    EXPECT_THROW(makeElement({.failReads = {"unit"}}), std::invalid_argument);
    // Caught by hand because the code and the text are both examined. A value of the wrong type is
    // reported as a system_error carrying wrongType, unlike the invalid_argument of the cases
    // above.
    try {
        makeElement({.type = ValueType::boolean, .value = std::string("yes")});
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), Error::wrongType);
        EXPECT_NE(std::string(error.what()).find("\"plant.element\""), std::string::npos);
    }
}

TEST(PlatformElement, InitialValueDefaultsToTheTypesZero) {
    // Variants are equal only if they hold the same alternative, so these lines check the stored
    // type as well as the zero. A signed 0 would not pass for uint64.
    EXPECT_TRUE(readValue(*makeElement({.type = ValueType::uint64})) == Variant(std::uint64_t{0}));
    EXPECT_TRUE(readValue(*makeElement({.type = ValueType::u16string})) ==
                Variant(std::u16string()));
    EXPECT_TRUE(readValue(*makeElement({.type = ValueType::uuid})) == Variant(Uuid()));
    EXPECT_TRUE(readValue(*makeElement({.type = ValueType::time})) == Variant(TimePoint()));
    EXPECT_TRUE(readValue(*makeElement({.type = ValueType::quality})) == Variant(Quality::good));
}

// One row of the conversion table. Accepted rows leave out the error and give the stored value;
// refused rows give {} for it and name the error.
struct Conversion {
    ValueType type;
    Variant written;
    Variant stored; // empty when refused
    Error error = Error::success;
};

// Found by gtest through the namespace of Conversion when it prints a parameter. It writes the
// index of the written alternative, not its content, which avoids the missing char8_t printer.
void PrintTo(const Conversion& conversion, std::ostream* out) {
    *out << "type " << static_cast<int>(conversion.type) << ", written alternative "
         << conversion.written.index() << ", error " << static_cast<int>(conversion.error);
}

class PlatformConversion : public testing::TestWithParam<Conversion> {};

TEST_P(PlatformConversion, WritesConvertToTheElementsType) {
    const Conversion& conversion = GetParam();
    auto element = makeElement({.type = conversion.type});
    // Taken before the write, since a refused conversion must leave the element exactly as it was.
    const Variant before = readValue(*element);
    const std::error_code error =
        element->attributeWriteHandle(Attribute::kValue).write(conversion.written);
    if (conversion.error == Error::success)
        EXPECT_FALSE(error) << error.message();
    else
        EXPECT_EQ(error, conversion.error) << error.message();
    EXPECT_TRUE(readValue(*element) ==
                (conversion.error == Error::success ? conversion.stored : before));
}

// Infinity is treated apart from large finite numbers: float32 keeps it as its own infinity but
// refuses 1e39, which is above the largest float, and int64 refuses it as outOfRange.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Table, PlatformConversion,
    testing::Values(
        Conversion{ValueType::boolean, true, true},
        Conversion{ValueType::boolean, std::uint64_t{1}, {}, Error::wrongType},
        Conversion{ValueType::int64, std::uint64_t{70}, std::int64_t{70}},
        Conversion{ValueType::int64, std::int64_t{-5}, std::int64_t{-5}},
        Conversion{ValueType::int64, std::uint64_t{1} << 63, {}, Error::outOfRange},
        Conversion{ValueType::int64, 21.0, std::int64_t{21}},
        Conversion{ValueType::int64, 21.5, {}, Error::wrongType},
        Conversion{ValueType::int64, 9223372036854775808.0, {}, Error::outOfRange},
        Conversion{ValueType::int64, -9223372036854775808.0,
                   std::numeric_limits<std::int64_t>::min()},
        Conversion{ValueType::int64, std::string("7"), {}, Error::wrongType},
        Conversion{ValueType::int64, true, {}, Error::wrongType},
        Conversion{ValueType::uint64, std::int64_t{-1}, {}, Error::outOfRange},
        Conversion{ValueType::uint64, 18446744073709551615.0, {}, Error::outOfRange},
        Conversion{ValueType::int32, std::int64_t{2147483648}, {}, Error::outOfRange},
        Conversion{ValueType::int32, std::int64_t{-2147483648}, std::int32_t{-2147483647 - 1}},
        Conversion{ValueType::float64, std::int64_t{-3}, -3.0},
        Conversion{ValueType::float64, std::string("1.5"), {}, Error::wrongType},
        Conversion{ValueType::float32, 1.5, 1.5f},
        Conversion{ValueType::float32, 1e39, {}, Error::outOfRange},
        Conversion{ValueType::float32, kInfinity, std::numeric_limits<float>::infinity()},
        Conversion{ValueType::int64, kInfinity, {}, Error::outOfRange},
        Conversion{ValueType::string, std::string("a\xff"), std::string("a\xff")},
        Conversion{ValueType::string, 1.0, {}, Error::wrongType},
        Conversion{ValueType::u8string, std::string("\xc3\xa9"), std::u8string(u8"\u00e9")},
        Conversion{ValueType::u8string, std::string("\xc3"), {}, Error::invalidText},
        Conversion{ValueType::u16string, std::string("\xf0\x9f\x98\x80!"),
                   std::u16string(u"\U0001F600!")},
        Conversion{ValueType::u16string, std::string("\xed\xa0\x80"), {}, Error::invalidText},
        Conversion{ValueType::u32string, std::string("\xe2\x82\xac"), std::u32string(U"\u20ac")},
        Conversion{ValueType::wstring, std::string("\xf0\x9f\x98\x80"),
                   std::wstring(L"\U0001F600")},
        Conversion{ValueType::time, std::string("1970-01-01T00:00:01Z"),
                   TimePoint(std::chrono::seconds(1))},
        Conversion{ValueType::time, std::string("yesterday"), {}, Error::invalidText},
        Conversion{ValueType::time, std::int64_t{0}, {}, Error::wrongType},
        Conversion{ValueType::uuid, std::string("367774a9-8ab2-4db1-bdf7-5b547a653288"),
                   Uuid("367774a9-8ab2-4db1-bdf7-5b547a653288")},
        Conversion{ValueType::uuid, std::string("367774a9"), {}, Error::invalidText},
        Conversion{ValueType::quality, std::string("bad"), Quality::bad},
        Conversion{ValueType::quality, std::string("BAD"), {}, Error::invalidText},
        Conversion{ValueType::quality, Quality::uncertain, Quality::uncertain}));

// Writers store texts made of one repeated letter, with lengths that differ per letter; a
// reader that ever sees two different letters, or a length that does not belong to the letter,
// has seen a torn value.
TEST(PlatformElement, ConcurrentReadsAndWritesNeverTearAValue) {
    // The initial value already obeys the letter and length rule, so a reader that runs before the
    // first write sees nothing wrong.
    auto element = makeElement({.type = ValueType::string, .value = std::string(10, 'a')});
    const ReadHandle read = element->attributeReadHandle("value");
    const WriteHandle write = element->attributeWriteHandle(Attribute::kValue);
    // Atomic because both readers may set it.
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int writer = 0; writer < 2; ++writer)
        threads.emplace_back([&, writer] {
            for (int i = 0; i < 20000; ++i) {
                // The offset by writer makes the two start on different letters, a and b. The
                // lengths are 10, 40, 70 and 100 for a to d, so mixing two writes shows in the
                // length or in the letters.
                const char letter = static_cast<char>('a' + (i + writer) % 4);
                EXPECT_FALSE(write.write(std::string(10 + 30 * (letter - 'a'), letter)));
            }
        });
    for (int reader = 0; reader < 2; ++reader)
        threads.emplace_back([&] {
            Variant value;
            for (int i = 0; i < 20000; ++i) {
                // On failure this leaves only the lambda, ending this reader while the other
                // threads run on.
                ASSERT_FALSE(read.read(value));
                const std::string& text = std::get<std::string>(value);
                if (text.size() != 10 + 30 * static_cast<std::size_t>(text[0] - 'a') ||
                    text.find_first_not_of(text[0]) != std::string::npos)
                    torn = true;
            }
        });
    // The threads use the handles and the flag by reference, so they must be joined before the
    // flag is checked and before these locals go away.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(torn);
}

} // namespace

namespace {

using korvane::model::Simulation;

// Each kind moves the value about the initial one as documented; integers are rounded, and the
// quality turns bad at the end of every badEvery, back to the configured one after.
TEST(PlatformSimulation, ValuesFollowTheirKindAndTime) {
    // Worked results: the sine at 2 s of 8 is at its peak, 20 + 5 = 25, and 14 s is 1.75 periods,
    // at its trough, 20 - 5 = 15. The ramp at 25 s is 5 s into its third period, so 1 + 4 * 0.5 =
    // 3. The integer ramp gives 10 + 3.6 = 13.6, rounded to 14. The last square wave would give
    // -3, which uint64 cannot hold, so the value stays 0.
    const struct {
        const char* name;
        ValueType type;
        Variant initial;
        Simulation simulation;
        double seconds;
        Variant value;
    } cases[] = {
        {"sine at a quarter period",
         ValueType::float64,
         20.0,
         {.kind = Simulation::Kind::sine, .period = 8, .amplitude = 5},
         2,
         25.0},
        {"sine after whole periods",
         ValueType::float64,
         20.0,
         {.kind = Simulation::Kind::sine, .period = 8, .amplitude = 5},
         14,
         15.0},
        {"ramp halfway",
         ValueType::float64,
         1.0,
         {.kind = Simulation::Kind::ramp, .period = 10, .amplitude = 4},
         25,
         3.0},
        {"square first half",
         ValueType::float64,
         0.0,
         {.kind = Simulation::Kind::square, .period = 2, .amplitude = 1},
         0.5,
         1.0},
        {"square second half",
         ValueType::float64,
         0.0,
         {.kind = Simulation::Kind::square, .period = 2, .amplitude = 1},
         1.5,
         -1.0},
        {"integers rounded",
         ValueType::int64,
         std::int64_t{10},
         {.kind = Simulation::Kind::ramp, .period = 10, .amplitude = 10},
         3.6,
         std::int64_t{14}},
        {"out of the type's range stays",
         ValueType::uint64,
         std::uint64_t{0},
         {.kind = Simulation::Kind::square, .period = 2, .amplitude = 3},
         1.5,
         std::uint64_t{0}},
    };
    for (const auto& [name, type, initial, simulation, seconds, value] : cases) {
        SCOPED_TRACE(name);
        const auto element =
            makeElement({.type = type, .value = initial, .simulation = simulation});
        ASSERT_TRUE(element->simulated());
        element->simulate(seconds);
        const Variant read = readValue(*element);
        // Doubles get a tolerance because the sine is not computed exactly; integers must match in
        // type and value.
        if (std::holds_alternative<double>(value))
            EXPECT_NEAR(std::get<double>(read), std::get<double>(value), 1e-9);
        else
            EXPECT_TRUE(read == value);
    }
}

TEST(PlatformSimulation, QualityTurnsBadForAWhileAgainAndAgain) {
    // The bad time is the last 5 s of every 30 s, from 25 up to but not including 30. At 56 s the
    // second cycle is 26 s old, so the quality is bad again.
    const auto element = makeElement(
        {.quality = Quality::uncertain,
         .simulation = Simulation{.period = 10, .amplitude = 0, .badEvery = 30, .badFor = 5}});
    const struct {
        double seconds;
        Quality quality;
    } cases[] = {{0, Quality::uncertain}, {24.9, Quality::uncertain}, {25, Quality::bad},
                 {29.9, Quality::bad},    {30, Quality::uncertain},   {56, Quality::bad}};
    // One element goes through all the times in order, so the step from 29.9 to 30 also proves
    // that the configured quality returns after a bad spell.
    for (const auto& [seconds, quality] : cases) {
        SCOPED_TRACE(seconds);
        element->simulate(seconds);
        EXPECT_TRUE(readValue(*element, "quality") == Variant(quality));
    }
}

TEST(PlatformSimulation, OnlyNumbersAreSimulated) {
    EXPECT_THROW(makeElement({.type = ValueType::string, .simulation = Simulation{}}),
                 std::invalid_argument);
    EXPECT_THROW(makeElement({.type = ValueType::boolean, .simulation = Simulation{}}),
                 std::invalid_argument);
    // An element without a simulation keeps its value.
    const auto plain = makeElement({.type = ValueType::float64, .value = 2.5});
    EXPECT_FALSE(plain->simulated());
    // Calling simulate() on an element without a simulation is allowed and changes nothing.
    plain->simulate(3);
    EXPECT_TRUE(readValue(*plain) == Variant(2.5));
}

} // namespace
