// The Server's description of itself, for the demo's model and for one with every element type:
// a real OpenAPI linter (npm's @redocly/cli, installed by scripts/setup) finds no error in it, and
// the Server answers every operation in it as described to the token that asked, which finds in it
// exactly the endpoints it may reach. On Windows, under Wine, the test is skipped: the linter is
// Linux's Node.js.

#include "Harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::test {
namespace {

#ifdef _WIN32
TEST(DescriptionTest, RunsOnLinuxOnly) {
    GTEST_SKIP() << "the linter runs on Linux's Node.js";
}
#else
const std::filesystem::path kTools = KORVANE_OPENAPI_TOOLS;
const std::filesystem::path kLinter = kTools / "node_modules/@redocly/cli/bin/cli.js";

struct Answer {
    int status = 0;
    std::string head;
    std::string body;
};

Answer send(const Harness& server, const std::string& token, const std::string& method,
            const std::string& target, const std::string& body = {},
            const std::string& headers = {}) {
    std::string text = method + " " + target +
                       " HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port()) +
                       "\r\nAuthorization: Bearer " + token + "\r\n" + headers;
    if (!body.empty())
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
    const std::string reply = server.exchange(text + "\r\n" + body);
    Answer answer;
    const std::size_t end = reply.find("\r\n\r\n");
    answer.head = reply.substr(0, end);
    answer.body = end == std::string::npos ? "" : reply.substr(end + 4);
    if (reply.size() > 12)
        answer.status = std::stoi(reply.substr(9, 3));
    return answer;
}

picojson::value parsed(const std::string& text) {
    picojson::value value;
    const std::string error = picojson::parse(value, text);
    EXPECT_EQ(error, "") << text.substr(0, 400);
    return value;
}

// The linter's findings; empty when it reports no error.
std::string lint(const Harness& server, const std::string& document) {
    const std::filesystem::path file = server.directory() / "description.json";
    std::ofstream(file, std::ios::binary) << document;
    const std::string command =
        "/usr/bin/node '" + kLinter.string() + "' lint '" + file.string() + "' 2>&1";
    std::string report;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "cannot run the linter";
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        report.append(buffer, n);
    return pclose(pipe) == 0 ? "" : report;
}

// A URL path as the Server decodes it ("%20" is a blank); the test's paths need no JSON escape.
std::string percentDecoded(const std::string& path) {
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size()) {
            decoded.push_back(static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            decoded.push_back(path[i]);
        }
    }
    return decoded;
}

// A value the write body's schema takes.
std::string sampleValue(const picojson::object& schema) {
    if (schema.count("$ref") != 0)
        return R"("good")"; // the quality names
    const std::string type = schema.at("type").get<std::string>();
    const std::string format =
        schema.count("format") != 0 ? schema.at("format").get<std::string>() : "";
    if (type == "boolean")
        return "true";
    if (type == "integer")
        return "7";
    if (type == "number")
        return "2.5";
    if (format == "date-time")
        return R"("2024-03-01T12:30:05Z")";
    if (format == "uuid")
        return R"("123e4567-e89b-12d3-a456-426614174000")";
    return R"("text")";
}

const picojson::object& component(const picojson::object& document, const std::string& kind,
                                  const picojson::value& reference) {
    const std::string ref = reference.get("$ref").get<std::string>();
    const std::string prefix = "#/components/" + kind + "/";
    EXPECT_TRUE(ref.starts_with(prefix)) << ref;
    return document.at("components")
        .get(kind)
        .get<picojson::object>()
        .at(ref.substr(prefix.size()))
        .get<picojson::object>();
}

// The value schema of an endpoint's write body.
const picojson::object& writtenValue(const picojson::object& document,
                                     const picojson::value& operation) {
    const picojson::value& body = component(document, "requestBodies", operation.get("requestBody"))
                                      .at("content")
                                      .get("application/json")
                                      .get("schema");
    return component(document, "schemas", body)
        .at("properties")
        .get("value")
        .get<picojson::object>();
}

bool isBatch(const std::string& path) {
    return path.ends_with("/.batch-read") || path.ends_with("/.batch-write");
}

constexpr std::string_view kReadBack = "Prefer: return=representation\r\n";
constexpr std::string_view kReadBackApplied = "\r\nPreference-Applied: return=representation";

// A batch write of every endpoint below its directory that the document offers a write of, as
// the request body's schema lists them (when it does), with the value read back and without:
// each is written, and read back where its own write says it would be.
void checkBatchWrite(const Harness& server, const std::string& token,
                     const picojson::object& document, const std::string& path,
                     const picojson::value& operation) {
    const std::string directory = path.substr(0, path.rfind('/') + 1);
    const picojson::object& paths = document.at("paths").get<picojson::object>();
    std::string body;
    std::map<std::string, bool> readBack;
    for (const auto& [other, item] : paths) {
        if (isBatch(other) || !other.starts_with(directory) || !item.contains("post"))
            continue;
        const std::string name = percentDecoded(other.substr(directory.size()));
        body += (body.empty() ? "{\"" : ", \"") + name +
                "\": {\"value\": " + sampleValue(writtenValue(document, item.get("post"))) + "}";
        readBack[name] = item.get("post").get("responses").contains("200");
    }
    body += "}";
    // A body listed by name, or a reference to the one that takes any.
    if (const picojson::value& requestBody = operation.get("requestBody");
        requestBody.contains("content")) {
        std::set<std::string> listed;
        for (const auto& [name, value] : requestBody.get("content")
                                             .get("application/json")
                                             .get("schema")
                                             .get("properties")
                                             .get<picojson::object>())
            listed.insert(name);
        std::set<std::string> written;
        for (const auto& [name, read] : readBack)
            written.insert(name);
        EXPECT_EQ(listed, written) << path;
    }
    for (const bool prefer : {false, true}) {
        const Answer answer =
            send(server, token, "POST", path, body, prefer ? std::string(kReadBack) : "");
        ASSERT_EQ(answer.status, 200) << path << " " << body << ": " << answer.head << answer.body;
        EXPECT_EQ(answer.head.find(kReadBackApplied) != std::string::npos, prefer) << answer.head;
        const picojson::value results = parsed(answer.body);
        EXPECT_EQ(results.get<picojson::object>().size(), readBack.size()) << answer.body;
        for (const auto& [name, read] : readBack) {
            EXPECT_EQ(results.get(name).get("status").to_str(), "204") << path << " " << name;
            EXPECT_EQ(results.get(name).contains("read"), prefer && read) << path << " " << name;
        }
    }
}

// The description for a token: fetched, its answer's head checked, linted, then every
// operation in it sent with that token and answered as described. Returns the paths of the
// endpoints it offers a read of and of those it offers a write of.
struct Offered {
    std::set<std::string> reads;
    std::set<std::string> writes;
};

Offered checkDescription(const Harness& server, const std::string& token) {
    const Answer answer = send(server, token, "GET", "/.openapi");
    EXPECT_EQ(answer.status, 200) << answer.head << answer.body;
    EXPECT_NE(answer.head.find("\r\nContent-Type: application/json"), std::string::npos);
    EXPECT_NE(answer.head.find("\r\nCache-Control: private, no-cache\r\n"), std::string::npos)
        << answer.head;
    EXPECT_EQ(lint(server, answer.body), "");
    const picojson::value value = parsed(answer.body);
    const picojson::object& document = value.get<picojson::object>();
    EXPECT_EQ(value.get("servers").get(0).get("url").get<std::string>(),
              "https://localhost:" + std::to_string(server.port()));

    const picojson::value& scheme =
        value.get("components").get("securitySchemes").get("bearerToken");
    EXPECT_EQ(scheme.get("bearerFormat").to_str(), "JWT");
    for (const std::string_view name : {Harness::kIssuer, Harness::kAudience})
        EXPECT_NE(scheme.get("description").to_str().find("\"" + std::string(name) + "\""),
                  std::string::npos)
            << scheme.serialize();

    Offered offered;
    const picojson::object& paths = document.at("paths").get<picojson::object>();
    for (const auto& [path, item] : paths) {
        const bool batch = path.ends_with("/.batch-read");
        for (const auto& [method, operation] : item.get<picojson::object>()) {
            const std::string what = method + " " + path;
            const std::string directory = path.substr(0, path.rfind('/') + 1);
            if (path.ends_with("/.batch-write")) {
                EXPECT_EQ(method, "post") << what;
                checkBatchWrite(server, token, document, path, operation);
                continue;
            }
            // A batch read names the first endpoint below its directory that offers a read.
            std::string relative;
            for (const auto& [other, otherItem] : paths)
                if (relative.empty() && !isBatch(other) && other.starts_with(directory) &&
                    otherItem.contains("get"))
                    relative = other.substr(directory.size());
            if (method == "get" || method == "head") {
                std::string target = path;
                if (batch) {
                    std::string query = relative;
                    for (std::size_t at = 0; (at = query.find('/', at)) != std::string::npos;)
                        query.replace(at, 1, "%2F");
                    target += "?_=" + query;
                }
                const Answer read = send(server, token, method == "get" ? "GET" : "HEAD", target);
                EXPECT_EQ(read.status, 200) << what << ": " << read.head << read.body;
                if (method == "get" && read.status == 200) {
                    EXPECT_TRUE(parsed(read.body).is<picojson::object>() != batch) << what;
                }
                if (method == "get" && !batch)
                    offered.reads.insert(path);
            } else if (method == "post") {
                // A body names its paths as they are, not percent-encoded as in the URL.
                std::string body = "[\"" + percentDecoded(relative) + "\"]";
                if (batch) {
                    const Answer read = send(server, token, "POST", path, body);
                    EXPECT_EQ(read.status, 200) << what << " " << body << ": " << read.head;
                    continue;
                }
                body = "{\"value\": " + sampleValue(writtenValue(document, operation)) + "}";
                offered.writes.insert(path);
                const Answer written = send(server, token, "POST", path, body);
                EXPECT_EQ(written.status, 204)
                    << what << " " << body << ": " << written.head << written.body;
                // Asked for the value back: 200 and the value where the document says so.
                const bool readBack = operation.get("responses").contains("200");
                const Answer back = send(server, token, "POST", path, body, std::string(kReadBack));
                EXPECT_EQ(back.status, readBack ? 200 : 204) << what << ": " << back.head;
                EXPECT_EQ(back.head.find(kReadBackApplied) != std::string::npos, readBack)
                    << what << ": " << back.head;
                if (readBack && back.status == 200) {
                    EXPECT_TRUE(parsed(back.body).contains("value")) << what << ": " << back.body;
                }
            } else {
                ADD_FAILURE() << "unexpected operation " << what;
            }
        }
    }
    return offered;
}

class DescriptionTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kLinter))
            << kLinter << " is missing: scripts/setup installs it";
    }
};

// The demo's model, its elements and Server members as scripts/demo serves them.
TEST_F(DescriptionTest, TheDemosModelIsDescribedAndAnsweredAsDescribed) {
    std::ifstream stream(std::filesystem::path(KORVANE_SOURCE_DIR) / "demo" / "model.json.in");
    std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    for (const std::string placeholder : {"@PORT@", "@CERTIFICATE@", "@TOKEN_KEY@"})
        for (std::size_t at = 0; (at = text.find(placeholder, at)) != std::string::npos;)
            text.replace(at, placeholder.size(), "0");
    const picojson::value model = parsed(text);
    const auto members = [](const picojson::value& object) {
        const std::string json = object.serialize();
        return json.substr(1, json.size() - 2);
    };
    const picojson::value& web = model.get("microservices").get("web");
    const Harness server({.elements = members(model.get("elements")),
                          .endpoints = members(web.get("endpoints")),
                          .serverMembers = R"("descriptionPath": )" +
                                           web.get("descriptionPath").serialize() +
                                           R"(, "extraReadAttributes": )" +
                                           web.get("extraReadAttributes").serialize()});
    const Offered offered = checkDescription(server, server.token());
    EXPECT_EQ(offered.reads,
              (std::set<std::string>{"/plant/boiler/level", "/plant/boiler/running",
                                     "/plant/boiler/setpoint", "/plant/boiler/temperature"}));
    EXPECT_EQ(offered.writes,
              (std::set<std::string>{"/plant/boiler/command", "/plant/boiler/level",
                                     "/plant/boiler/setpoint", "/plant/boiler/temperature"}));
}

// Every element type, read-only and write-only elements, extra attributes some elements lack,
// and access rules: each token's description offers exactly what the rules let it do.
TEST_F(DescriptionTest, EveryTypeIsDescribedAndEachTokenFindsWhatItMayReach) {
    const std::vector<std::pair<std::string, std::string>> types = {
        {"bool", "true"},
        {"int32", "3"},
        {"int64", "-4"},
        {"uint64", "5"},
        {"float", "1.5"},
        {"double", "2.5"},
        {"string", "\"s\""},
        {"u8string", "\"s\""},
        {"u16string", "\"s\""},
        {"u32string", "\"s\""},
        {"wstring", "\"s\""},
        {"time", "\"2024-03-01T12:30:05Z\""},
        {"uuid", "\"123e4567-e89b-12d3-a456-426614174000\""},
        {"quality", "\"bad\""}};
    std::string elements = R"("ro": {"type": "double", "value": 1, "access": "read"},
        "wo": {"type": "string", "value": "", "access": "write"})";
    // An endpoint path needs no more than not to start a component with a period: this one
    // stands in the document percent-encoded, braces and all.
    const std::string odd = "/plant/line2/a b{c}%\u00fc";
    std::string endpoints =
        R"("/plant/line2/ro": "ro", "/plant/line2/wo": "wo", ")" + odd + R"(": "ro")";
    // More endpoints below one directory than its batch write lists by name.
    std::set<std::string> many;
    for (int i = 0; i < 65; ++i) {
        endpoints += ",\"/plant/line1/many/e" + std::to_string(i) + "\": \"double\"";
        many.insert("/plant/line1/many/e" + std::to_string(i));
    }
    std::set<std::string> typed;
    for (const auto& [type, value] : types) {
        elements += ",\"" + type + "\": {\"type\": \"" + type + "\", \"value\": " + value +
                    (type == "double" ? R"(, "attributes": {"unit": "degC", "low": 0})" : "") + "}";
        endpoints += ",\"/plant/line1/" + type + "\": \"" + type + "\"";
        typed.insert("/plant/line1/" + type);
    }
    const Harness server({.elements = elements,
                          .endpoints = endpoints,
                          .serverMembers = R"("descriptionPath": "/.openapi",
                                              "extraReadAttributes": ["unit", "low"])",
                          .authentication = R"("access": [
                              {"path": "/", "read": {"roles": ["reader", "line2"]},
                               "write": {"roles": ["reader"]}},
                              {"path": "/plant/line1/", "read": {"roles": ["reader"]}},
                              {"path": "/plant/line2/", "write": {"roles": ["reader", "line2"]}}
                          ])"});

    // Reads every type but int32, which the Server does not read, and writes everything.
    std::set<std::string> reads = typed;
    reads.erase("/plant/line1/int32");
    reads.insert("/plant/line2/ro");
    reads.insert("/plant/line2/a%20b%7Bc%7D%25%C3%BC");
    std::set<std::string> writes = typed;
    writes.insert("/plant/line2/wo");
    reads.insert(many.begin(), many.end());
    writes.insert(many.begin(), many.end());
    const Offered all =
        checkDescription(server, server.token({{"roles", picojson::value("reader")}}));
    EXPECT_EQ(all.reads, reads);
    EXPECT_EQ(all.writes, writes);

    // May read the description and line 2, and write nothing else: line 1 is left out, and each
    // of its endpoints refuses that token.
    const std::string line2 = server.token({{"roles", picojson::value("line2")}});
    const Offered some = checkDescription(server, line2);
    EXPECT_EQ(some.reads,
              (std::set<std::string>{"/plant/line2/ro", "/plant/line2/a%20b%7Bc%7D%25%C3%BC"}));
    EXPECT_EQ(some.writes, (std::set<std::string>{"/plant/line2/wo"}));
    for (const std::string& path : typed)
        EXPECT_EQ(send(server, line2, "POST", path, R"({"value": 1})").status, 403) << path;

    // The description is a page to read: HEAD gets its head alone, a write is not allowed.
    const Answer head = send(server, line2, "HEAD", "/.openapi");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(send(server, line2, "POST", "/.openapi", "{}").status, 405);

    // A token without a role may not even read the description.
    EXPECT_EQ(send(server, server.token(), "GET", "/.openapi").status, 403);
}
#endif

} // namespace
} // namespace korvane::test
