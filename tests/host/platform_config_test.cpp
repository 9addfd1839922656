/*
 * Checks how configuration text becomes linked objects: a Resolver collects references and objects
 * by primary key and connects them on resolve(), and a Microservice passes configuration members
 * it does not know to a fallback handler that refuses them. Most tests run a call through
 * locatedError(), which turns a thrown error into a string, so that one comparison covers both the
 * message and the place it points to. Config supplies the JSON text whose line numbers appear in
 * those messages. References may be submitted before their objects are added, but both must happen
 * before resolve().
 */
#include <korvane/config/resolver.hpp>
#include <korvane/config/unknown_parameter_error.hpp>
#include <korvane/model/generic_element.hpp>
#include <korvane/process/microservice.hpp>
#include <korvane/utils/io/memory_input_stream.hpp>
#include <korvane/utils/json/decoder.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

namespace decoder = korvane::utils::json::decoder;
using korvane::config::Resolver;
using korvane::model::GenericElement;
using korvane::model::ValueType;
using korvane::process::Microservice;
using testing::HasSubstr;

// A configuration text walked with the host's decoder; the description names it in messages.
class Config {
public:
    explicit Config(std::string text)
        : text_(std::move(text)), stream_(text_.data(), text_.data() + text_.size(), "CONFIG"),
          document_(stream_) {}

    decoder::Object object() { return document_.readAsObject(); }

private:
    // The order of these members matters: the stream points into text_ and the document reads from
    // the stream, and members are initialised in the order of declaration. For the same reason a
    // Config must not be copied or moved, as the stream would still point into the old text.
    std::string text_;
    korvane::utils::io::MemoryInputStream<char> stream_;
    decoder::Document document_;
};

// The located text of the error a call throws, or "" when it throws none.
std::string locatedError(const std::function<void()>& call) {
    // Decoder errors carry their location in what() and are returned unchanged. Other standard
    // exceptions get the prefix "unlocated: ", so a test can tell that an error lost its place in
    // the document. An exception of any other type passes through.
    try {
        call();
    } catch (const decoder::Exception& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("unlocated: ") + error.what();
    }
    return "";
}

std::shared_ptr<GenericElement> element(const std::string& key) {
    return GenericElement::create(key, {.type = ValueType::float64});
}

TEST(PlatformResolver, FillsReferencesAfterConfigurationAndLocatesUnknownKeys) {
    Resolver resolver;
    std::weak_ptr<GenericElement> first, second;
    Config config(R"({"a": "boiler.temperature",
                      "b": "boiler.missing"})");
    // Nothing can be filled in yet, as no object has been added; the resolver keeps the target, so
    // first and second must outlive resolve().
    for (auto& member : config.object())
        resolver.submit(member.value.asString(), member.value.location(),
                        member.name == "a" ? first : second);
    auto temperature = element("boiler.temperature");
    resolver.addShared(std::string(temperature->primaryKey()), temperature);

    // The missing key makes resolve() throw, but the reference that has an object is connected all
    // the same, and the other stays empty.
    EXPECT_EQ(locatedError([&] { resolver.resolve(); }),
              "CONFIG (line 2): unknown primary key \"boiler.missing\"");
    EXPECT_EQ(first.lock(), temperature);
    EXPECT_TRUE(second.expired());
}

TEST(PlatformResolver, ReferencesOutsideADocumentGiveUnlocatedErrors) {
    Resolver resolver;
    std::weak_ptr<GenericElement> target;
    // The empty location stands for a reference made by code instead of read from a text. The
    // error then has no "CONFIG (line ...)" part and is not a decoder exception.
    resolver.submit("nothing", {}, target);
    EXPECT_EQ(locatedError([&] { resolver.resolve(); }),
              "unlocated: unknown primary key \"nothing\"");
}

TEST(PlatformResolver, RefusesDuplicateKeysAndObjectsOfAnotherType) {
    Resolver resolver;
    resolver.addShared("x", element("x"));
    // A duplicate key is refused at once, when it is added, even though this is a different
    // object; resolve() is not needed to notice it.
    EXPECT_THROW(resolver.addShared("x", element("x")), std::invalid_argument);
    int number = 0;
    resolver.addRegular("n", number);
    std::weak_ptr<GenericElement> target;
    resolver.submit("n", {}, target);
    // The key "n" exists but belongs to an int, while the target wants a GenericElement. This must
    // not be reported as an unknown key.
    EXPECT_EQ(locatedError([&] { resolver.resolve(); }),
              "unlocated: primary key \"n\" names an object of another kind");
}

// Every kind of reference against every way the host holds an object.
TEST(PlatformResolver, ReferenceKindsMustFitHowTheObjectIsHeld) {
    int regular = 1, part = 2;
    auto shared = std::make_shared<int>(3);
    // Each call uses a new resolver with the same three objects and a single reference, so no case
    // affects the next. All objects are ints, which leaves the way they are held as the only
    // difference; the type of target selects the kind of reference.
    const auto resolveWith = [&](auto& target, const std::string& key) {
        Resolver resolver;
        resolver.addRegular("regular", regular);
        resolver.addSubObject("part", part);
        resolver.addShared("shared", shared);
        resolver.submitInternal<int>(key, {}, target);
        return locatedError([&] { resolver.resolve(); });
    };
    int* plain = nullptr;
    std::shared_ptr<int> owner;
    std::weak_ptr<int> observer;
    Resolver::SubObjectReference<int> piece;

    // The pairs that fit: a plain pointer takes regular and shared objects, shared and weak
    // pointers take shared ones, and a sub-object reference takes a sub-object.
    EXPECT_EQ(resolveWith(plain, "regular"), "");
    EXPECT_EQ(plain, &regular);
    EXPECT_EQ(resolveWith(plain, "shared"), "");
    EXPECT_EQ(plain, shared.get());
    EXPECT_EQ(resolveWith(owner, "shared"), "");
    EXPECT_EQ(owner, shared);
    EXPECT_EQ(resolveWith(observer, "shared"), "");
    EXPECT_EQ(observer.lock(), shared);
    EXPECT_EQ(resolveWith(piece, "part"), "");
    EXPECT_EQ(piece.object, &part);

    // The pairs that do not fit. A sub-object needs its own kind of reference, and a weak pointer
    // cannot observe an object that no shared_ptr owns.
    EXPECT_EQ(resolveWith(plain, "part"),
              "unlocated: internal error: attempt to resolve sub object of config object using a "
              "regular reference");
    EXPECT_EQ(resolveWith(owner, "part"),
              "unlocated: internal error: attempt to resolve sub object of config object using a "
              "shared pointer");
    EXPECT_EQ(resolveWith(piece, "regular"),
              "unlocated: internal error: attempt to resolve regular config object using a "
              "sub-object reference");
    EXPECT_EQ(resolveWith(observer, "regular"),
              "unlocated: internal error: attempt to resolve non-shared config object using a "
              "shared pointer");
}

TEST(PlatformFallbackConfigHandler, AcceptsTheCommonKeysAndRefusesOthersAtTheirName) {
    const Microservice::FallbackConfigHandler fallback;
    // The Config is built inside the guarded call, so errors from decoding the text are caught as
    // well as those of the handler.
    const auto walk = [&](const std::string& text) {
        return locatedError([&] {
            Config config(text);
            for (auto& member : config.object())
                fallback(member.name, member.value);
        });
    };
    EXPECT_EQ(walk(R"({"provider": "P", "class": "C", "description": "d"})"), "");
    EXPECT_EQ(walk("{\"provider\": \"P\",\n \"color\": \"red\"}"),
              "CONFIG (line 2): unknown parameter \"color\"");
    // A number where text is expected. The wording belongs to the decoder, so only the location is
    // checked.
    EXPECT_THAT(walk(R"({"description": 5})"), HasSubstr("CONFIG (line 1)"));
    // Thrown outside a document, the same error has no location; in the walk above it is reported
    // with the line of the member.
    EXPECT_EQ(locatedError([] { korvane::config::throwUnknownParameterError("color"); }),
              "unlocated: unknown parameter \"color\"");
}

TEST(PlatformMicroservice, DefaultsOfferNothingAndHandKeysToTheFallback) {
    // Overrides nothing, so the results below are the defaults of the base class.
    class Plain : public Microservice {};
    Plain service;
    EXPECT_EQ(service.createSubservice("x"), nullptr);
    EXPECT_EQ(service.resolveAttribute("x"), nullptr);
    EXPECT_FALSE(service.resolveTask("x"));
    EXPECT_FALSE(service.resolveEvent("x", [] {}));
    EXPECT_TRUE(service.readHandle(korvane::model::Attribute::kValue) ==
                korvane::data::Error::unknownAttribute);

    Resolver resolver;
    Config config(R"({"description": "d", "portNumber": 1})");
    auto object = config.object();
    // "description" passes through the fallback without complaint and "portNumber" does not, which
    // shows that the default loadConfig hands its members over instead of ignoring them.
    EXPECT_EQ(locatedError([&] {
                  service.loadConfig(object, resolver, Microservice::FallbackConfigHandler());
              }),
              "CONFIG (line 1): unknown parameter \"portNumber\"");
}

} // namespace
