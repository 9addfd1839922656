// The Server's description: the Host it names, and the schemas, operations and shapes it gives
// each kind of endpoint. That the document is valid OpenAPI and answered as it says is shown end
// to end (tests/e2e/DescriptionTest.cpp).

#include "ServerFixture.hpp"
#include "TokenProvider.hpp"

#include "auth/Principal.hpp"
#include "http/Description.hpp"
#include "http/LiveStreams.hpp"

#include <korvane/utils/io/memory_input_stream.hpp>
#include <korvane/utils/json/decoder.hpp>

#include <picojson.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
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
        const std::string schema = components.get("requestBodies")
                                       .get(ref.substr(ref.rfind('/') + 1))
                                       .get("content")
                                       .get("application/json")
                                       .get("schema")
                                       .get("$ref")
                                       .get<std::string>();
        return components.get("schemas")
            .get(schema.substr(schema.rfind('/') + 1))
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
    // Their writes share one body, named once among the schemas and once among the bodies.
    EXPECT_EQ(writeValue("/p/u2").serialize(), writeValue("/p/u").serialize());
    std::size_t named = 0;
    for (std::size_t at = 0; (at = document.find(R"("write-uint64":)", at)) != std::string::npos;
         ++at)
        ++named;
    EXPECT_EQ(named, 2u);
    // The batch reads of each directory that holds a readable endpoint.
    EXPECT_TRUE(value.get("paths").contains("/.batch-read"));
    EXPECT_TRUE(value.get("paths").contains("/p/.batch-read"));
}

// A provider whose access rules are the test's, the same for every principal.
class RulesProvider : public TokenProvider {
public:
    explicit RulesProvider(const std::string& rules) {
        const std::string config = R"({"access": )" + rules + "}";
        korvane::utils::io::MemoryInputStream<char> stream(config.data(),
                                                           config.data() + config.size());
        korvane::utils::json::decoder::Document document(stream);
        for (auto& member : document.readAsObject())
            loadCommonParameter(member.name, member.value);
    }
};

// A directory's batch write is offered where the token may write an endpoint below it, with the
// names it may write; each write offers its value read back where the token may read it too.
TEST(Description, OffersBatchWritesAndReadBacksWhereTheRulesAllow) {
    ServerFixture fixture;
    fixture.add("/a/x", {.type = ValueType::float64});
    fixture.add("/a/sub/y", {.type = ValueType::boolean});
    fixture.add("/a/wo", {.type = ValueType::string, .access = Access::write});
    fixture.add("/a/blind/v", {.type = ValueType::float64});
    fixture.add("/r/ro", {.type = ValueType::float64, .access = Access::read});
    fixture.add("/r/locked", {.type = ValueType::float64});
    fixture.configuration.authenticationProvider = std::make_unique<RulesProvider>(R"([
        {"path": "/", "read": true, "write": false},
        {"path": "/a/", "write": true},
        {"path": "/a/blind/", "read": false}])");
    picojson::value value;
    ASSERT_EQ(picojson::parse(value, description(fixture.configuration, Principal(), "h")), "");
    const picojson::value& paths = value.get("paths");

    // The names a directory's batch write lists, or "*" for any.
    const auto names = [&](const std::string& directory) {
        std::set<std::string> listed;
        const picojson::value& body =
            paths.get(directory + ".batch-write").get("post").get("requestBody");
        if (body.contains("$ref"))
            return std::set<std::string>{"*"};
        for (const auto& [name, schema] : body.get("content")
                                              .get("application/json")
                                              .get("schema")
                                              .get("properties")
                                              .get<picojson::object>())
            listed.insert(name);
        return listed;
    };
    EXPECT_EQ(names("/"), (std::set<std::string>{"a/blind/v", "a/sub/y", "a/wo", "a/x"}));
    EXPECT_EQ(names("/a/"), (std::set<std::string>{"blind/v", "sub/y", "wo", "x"}));
    EXPECT_EQ(names("/a/sub/"), (std::set<std::string>{"y"}));
    // Nothing below /r/ may be written; a batch write there has no get either (it is 405).
    EXPECT_FALSE(paths.contains("/r/.batch-write"));
    EXPECT_TRUE(paths.contains("/r/.batch-read"));
    EXPECT_EQ(paths.get("/.batch-write").get<picojson::object>().size(), 1u);

    // 200 with the value read back where the token may read the endpoint, else 204 alone.
    const auto answers = [&](const std::string& path) {
        std::set<std::string> statuses;
        for (const auto& [status, response] :
             paths.get(path).get("post").get("responses").get<picojson::object>())
            if (status < "300")
                statuses.insert(status);
        return statuses;
    };
    EXPECT_EQ(answers("/a/x"), (std::set<std::string>{"200", "204"}));
    EXPECT_EQ(answers("/a/wo"), (std::set<std::string>{"204"}));
    EXPECT_EQ(answers("/a/blind/v"), (std::set<std::string>{"204"}));
    EXPECT_EQ(paths.get("/a/x").get("post").get("parameters").get(0).get("$ref").to_str(),
              "#/components/parameters/prefer");
    EXPECT_EQ(paths.get("/a/x").get("post").get("responses").get("200").get("$ref").to_str(),
              "#/components/responses/readBack-double");
    EXPECT_TRUE(value.get("components").get("responses").contains("readBack-double"));

    // A directory with more names than are worth listing takes any.
    ServerFixture many;
    for (int i = 0; i < 65; ++i)
        many.add("/m/e" + std::to_string(i), {.type = ValueType::float64});
    ASSERT_EQ(picojson::parse(value, description(many.configuration, Principal(), "h")), "");
    EXPECT_EQ(value.get("paths")
                  .get("/m/.batch-write")
                  .get("post")
                  .get("requestBody")
                  .get("$ref")
                  .to_str(),
              "#/components/requestBodies/batchWrite");
}

// With live values on, a read's answer may also be asked for as a stream of events; without, it
// is JSON alone.
TEST(Description, OffersEventStreamsOfReadsWhereLiveValuesAreOn) {
    struct NoStreams final : LiveStreams {
        bool open(const RequestContext&, std::vector<LiveEntry>, bool,
                  std::optional<std::chrono::system_clock::time_point>) const override {
            return false;
        }
    } streams;
    ServerFixture fixture;
    fixture.add("/p/t", {.type = ValueType::float64});
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live);
        fixture.configuration.liveStreams = live ? &streams : nullptr;
        picojson::value value;
        ASSERT_EQ(picojson::parse(value, description(fixture.configuration, Principal(), "h")), "");
        const std::string ref = value.get("paths")
                                    .get("/p/t")
                                    .get("get")
                                    .get("responses")
                                    .get("200")
                                    .get("$ref")
                                    .get<std::string>();
        const picojson::value& responses = value.get("components").get("responses");
        for (const std::string& answer : {ref.substr(ref.rfind('/') + 1), std::string("batch")}) {
            SCOPED_TRACE(answer);
            const picojson::value& content = responses.get(answer).get("content");
            EXPECT_TRUE(content.contains("application/json"));
            EXPECT_EQ(content.contains("text/event-stream"), live);
        }
    }
}

} // namespace
} // namespace korvane::plugins::webService::test
