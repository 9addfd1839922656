// The Server's description: the Host it names, and the schemas, operations and shapes it gives
// each kind of endpoint. That the document is valid OpenAPI and answered as it says is shown end
// to end (tests/e2e/DescriptionTest.cpp).

#include "ServerFixture.hpp"

#include "auth/Principal.hpp"
#include "http/Description.hpp"

#include <picojson.h>

#include <gtest/gtest.h>

#include <string>

namespace korvane::plugins::webService::test {
namespace {

using korvane::model::Access;
using korvane::model::ValueType;

TEST(Description, NamesTheHostOnlyWhenItIsAnAddress) {
    const struct {
        std::string host;
        bool named;
    } cases[] = {
        {"plant.example", true},
        {"plant.example:8443", true},
        {"10.1.2.3:443", true},
        {"[2001:db8::7]:8443", true},
        {"[::1]", true},
        {"", false},
        {"plant.example:", false},
        {"plant.example:123456", false},
        {":8443", false},
        {"-plant", false},
        {"[2001:db8::7", false},
        {"[fe80::1%25eth0]", false},
        {"plant.example/x", false},
        {"a\"b", false},
        {"a b", false},
        {"user@plant.example", false},
        {std::string(300, 'a'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describedAuthority(c.host), c.named ? c.host : "") << c.host;

    ServerFixture fixture;
    const std::string document = description(fixture.configuration, Principal(), "<\"x\">");
    picojson::value value;
    ASSERT_EQ(picojson::parse(value, document), "");
    EXPECT_EQ(value.get("servers").get(0).get("url").get<std::string>(), "/");
}

// Each value type's schema in an answer and in a write, the access marks, and which extra
// attributes each answer names.
TEST(Description, TypesEachValueAsItsElementHoldsIt) {
    ServerFixture fixture({"low", "unit"});
    fixture.add("/p/b", {.type = ValueType::boolean});
    fixture.add("/p/u", {.type = ValueType::uint64, .attributes = {{"unit", std::string("l")}}});
    fixture.add("/p/u2", {.type = ValueType::uint64});
    fixture.add("/p/f", {.type = ValueType::float32, .access = Access::read});
    fixture.add("/p/t", {.type = ValueType::time, .access = Access::write});
    fixture.add("/p/i", {.type = ValueType::int32});
    fixture.add("/p/q", {.type = ValueType::quality});
    const std::string document = description(fixture.configuration, Principal(), "h");
    picojson::value value;
    ASSERT_EQ(picojson::parse(value, document), "");
    const picojson::value& components = value.get("components");
    // The value schema of an endpoint's read answer and of its write body.
    const auto answerValue = [&](const std::string& path) {
        const std::string ref = value.get("paths")
                                    .get(path)
                                    .get("get")
                                    .get("responses")
                                    .get("200")
                                    .get("$ref")
                                    .get<std::string>();
        return components.get("responses")
            .get(ref.substr(ref.rfind('/') + 1))
            .get("content")
            .get("application/json")
            .get("schema");
    };
    const auto writeValue = [&](const std::string& path) {
        const std::string ref = value.get("paths")
                                    .get(path)
                                    .get("post")
                                    .get("requestBody")
                                    .get("$ref")
                                    .get<std::string>();
        return components.get("requestBodies")
            .get(ref.substr(ref.rfind('/') + 1))
            .get("content")
            .get("application/json")
            .get("schema")
            .get("properties")
            .get("value");
    };
    EXPECT_EQ(answerValue("/p/b").get("properties").get("value").serialize(),
              R"({"type":"boolean"})");
    EXPECT_EQ(answerValue("/p/u").get("properties").get("value").get("format").get<std::string>(),
              "uint64");
    // Exactly, which a double would not hold.
    EXPECT_NE(document.find(R"("minimum":0,"maximum":18446744073709551615)"), std::string::npos);
    // Not finite reads as null; a read-only element's value is marked so, and it has no write.
    EXPECT_EQ(answerValue("/p/f").get("properties").get("value").serialize(),
              R"({"format":"float","readOnly":true,"type":["number","null"]})");
    EXPECT_FALSE(value.get("paths").get("/p/f").contains("post"));
    EXPECT_EQ(writeValue("/p/t").serialize(),
              R"({"format":"date-time","type":"string","writeOnly":true})");
    EXPECT_FALSE(value.get("paths").get("/p/t").contains("get"));
    EXPECT_EQ(writeValue("/p/q").get("$ref").get<std::string>(), "#/components/schemas/quality");
    EXPECT_EQ(components.get("schemas").get("quality").get("enum").serialize(),
              R"(["good","uncertain","bad"])");
    // The Server does not read int32 values: only its write is offered.
    EXPECT_EQ(value.get("paths").get("/p/i").serialize(),
              R"({"post":)" + value.get("paths").get("/p/i").get("post").serialize() + "}");
    // Only the extra attributes an element has are named in its answer.
    EXPECT_EQ(answerValue("/p/u").get("properties").get<picojson::object>().size(), 3u);
    EXPECT_TRUE(answerValue("/p/u").get("properties").contains("unit"));
    EXPECT_EQ(answerValue("/p/b").get("properties").get<picojson::object>().size(), 2u);
    // Their writes share one body, named once.
    EXPECT_EQ(writeValue("/p/u2").serialize(), writeValue("/p/u").serialize());
    const std::size_t named = document.find(R"("write-uint64":)");
    EXPECT_NE(named, std::string::npos);
    EXPECT_EQ(document.find(R"("write-uint64":)", named + 1), std::string::npos);
    // The batch reads of each directory that holds a readable endpoint.
    EXPECT_TRUE(value.get("paths").contains("/.batch-read"));
    EXPECT_TRUE(value.get("paths").contains("/p/.batch-read"));
}

} // namespace
} // namespace korvane::plugins::webService::test
