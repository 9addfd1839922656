// Batch writes over real TLS: every element type written and read back, the refusals of a whole
// batch, each entry's own result with the host refusing one midway, the audit trail's records in
// order, a trail that cannot be written, a client that leaves before its answer, and the value
// read back after a single write.

#include "Harness.hpp"

#include "support/Responses.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/TlsClient.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::test {
namespace {

namespace fs = std::filesystem;

// Every element type with a value it takes, in its JSON form.
const std::vector<std::pair<std::string, std::string>> kTypedValues = {
    {"bool", "true"},
    {"int64", "-7"},
    {"uint64", "18446744073709551615"},
    {"int32", "7"},
    {"double", "22.5"},
    {"float", "22.5"},
    {"string", R"("purge")"},
    {"u8string", R"("Grüße")"},
    {"u16string", R"("温度")"},
    {"u32string", R"("Grüße")"},
    {"wstring", R"("温度")"},
    {"time", R"("2024-03-01T12:30:05.25+01:00")"},
    {"uuid", R"("123e4567-e89b-12d3-a456-426614174000")"},
    {"quality", R"("bad")"},
};

std::string typedElements() {
    std::string elements;
    for (const auto& [type, value] : kTypedValues)
        elements += ", \"" + type + "\": {\"type\": \"" + type + "\"}";
    return elements;
}

std::string typedEndpoints() {
    std::string endpoints;
    for (const auto& [type, value] : kTypedValues)
        endpoints += ", \"/plant/types/" + type + "\": \"" + type + "\"";
    return endpoints;
}

fs::path trailFile(const fs::path& folder) {
    fs::create_directory(folder / "trail");
    return folder / "trail" / "audit.log";
}

std::string auditLogMember(const fs::path& log) {
    return R"("auditLog": {"file": )" + picojson::value(utf8Text(log)).serialize() + "}";
}

picojson::value parsed(const std::string& json) {
    picojson::value value;
    const std::string error = picojson::parse(value, json);
    EXPECT_EQ(error, "") << json;
    return value;
}

// A reply's body as JSON.
picojson::value parsedBody(const std::string& reply) {
    const std::size_t head = reply.find("\r\n\r\n");
    return parsed(head == std::string::npos ? "" : reply.substr(head + 4));
}

// A value as JSON text, members in name order, "/" unescaped.
std::string json(const picojson::value& value) {
    return std::regex_replace(value.serialize(), std::regex(R"(\\/)"), "/");
}

// The trail's records of writes and their results, without the others.
std::vector<picojson::object> writeRecords(const fs::path& file) {
    std::vector<picojson::object> records;
    for (const std::string& line : linesOf(file)) {
        picojson::value value;
        EXPECT_EQ(picojson::parse(value, line), "") << line;
        const picojson::object& record = value.get<picojson::object>();
        const std::string& event = record.at("event").get<std::string>();
        if (event == "write" || event == "write-result")
            records.push_back(record);
    }
    return records;
}

std::string text(const picojson::object& record, const std::string& name) {
    const auto it = record.find(name);
    return it == record.end() ? "(absent)" : json(it->second);
}

class BatchWriteTest : public ::testing::Test {
protected:
    BatchWriteTest()
        : log(trailFile(folder.path)),
          server({.elements = R"("setpoint": {"type": "int64", "value": 70},
                                 "speed": {"type": "double", "value": 1.5},
                                 "command": {"type": "string", "access": "write"},
                                 "broken": {"type": "double", "failWrites": "io"},
                                 "valve": {"type": "int64", "value": 1},
                                 "level": {"type": "double", "value": 3.5})" +
                              typedElements(),
                  .endpoints = R"("/plant/setpoint": "setpoint", "/plant/line1/speed": "speed",
                                  "/plant/command": "command", "/plant/broken": "broken",
                                  "/plant/safety/valve": "valve", "/plant/blind/level": "level")" +
                               typedEndpoints(),
                  .serverMembers = auditLogMember(log),
                  .authentication = R"("access": [{ "path": "/", "read": true, "write": true },
                                                  { "path": "/plant/safety/", "write": false },
                                                  { "path": "/plant/blind/", "read": false }])"}) {}

    // The request with the token and, when asked, the preference for the value read back.
    std::string request(const std::string& method, const std::string& target,
                        const std::string& body = {}, bool readBack = false) const {
        std::string text = server.request(method, target, body);
        if (readBack)
            text.insert(text.find("\r\n") + 2, "Prefer: return=representation\r\n");
        return text;
    }
    std::string send(const std::string& method, const std::string& target,
                     const std::string& body = {}, bool readBack = false) const {
        return server.exchange(request(method, target, body, readBack));
    }
    // A GET's answer as JSON.
    std::string read(const std::string& target) const {
        const std::string reply = send("GET", target);
        return Harness::statusLine(reply) == "HTTP/1.1 200 OK\r\n" ? json(parsedBody(reply))
                                                                   : reply;
    }

    TemporaryFolder folder{"korvane-batch-write-"};
    fs::path log;
    Harness server;
};

TEST_F(BatchWriteTest, EveryElementTypeIsWrittenAndReadBack) {
    std::string body;
    for (const auto& [type, value] : kTypedValues)
        body +=
            std::string(body.empty() ? "{" : ", ") + "\"" + type + "\": {\"value\": " + value + "}";
    const std::string reply = send("POST", "/plant/types/.batch-write", body + "}", true);
    ASSERT_EQ(Harness::statusLine(reply), "HTTP/1.1 200 OK\r\n") << reply;
    EXPECT_NE(reply.find("\r\nPreference-Applied: return=representation\r\n"), std::string::npos);
    const picojson::object results = parsedBody(reply).get<picojson::object>();
    ASSERT_EQ(results.size(), kTypedValues.size());
    for (const auto& [type, value] : kTypedValues) {
        SCOPED_TRACE(type);
        const picojson::object& result = results.at(type).get<picojson::object>();
        EXPECT_EQ(text(result, "status"), "204");
        // The Server does not read int32: the write's result alone.
        if (type == "int32") {
            EXPECT_EQ(text(result, "read"), "(absent)");
            continue;
        }
        EXPECT_EQ(text(result, "read"), read("/plant/types/" + type));
        const picojson::object& readBack = result.at("read").get<picojson::object>();
        // A time is read in UTC.
        if (type != "time") {
            EXPECT_EQ(text(readBack, "value"), json(parsed(value)));
        }
    }
}

TEST_F(BatchWriteTest, EachEntryHasItsResultAndItsRecordsInOrder) {
    const std::string reply = send("POST", "/plant/.batch-write",
                                   R"({"setpoint": {"value": 72}, "types/bool": {"value": 1},
                                       "command": {"value": "purge"}, "broken": {"value": 2},
                                       "line1/speed": {"value": 2.5}})",
                                   true);
    ASSERT_EQ(Harness::statusLine(reply), "HTTP/1.1 200 OK\r\n") << reply;
    EXPECT_EQ(
        json(parsedBody(reply)),
        R"({"broken":{"message":"write error: the host could not access the element","status":500},)"
        R"("command":{"status":204},)"
        R"("line1/speed":{"read":{"quality":"good","value":2.5},"status":204},)"
        R"("setpoint":{"read":{"quality":"good","value":72},"status":204},)"
        R"("types/bool":{"message":"the value has the wrong type for this element",)"
        R"("status":422}})");
    // The order of the answer's members is the request's.
    EXPECT_LT(reply.find("\"setpoint\""), reply.find("\"types/bool\""));
    EXPECT_LT(reply.find("\"broken\""), reply.find("\"line1/speed\""));
    server.stop();

    const std::vector<picojson::object> records = writeRecords(log);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"/plant/setpoint", "204"}, {"/plant/types/bool", "422"},  {"/plant/command", "204"},
        {"/plant/broken", "500"},   {"/plant/line1/speed", "204"},
    };
    ASSERT_EQ(records.size(), 2 * expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        const picojson::object& write = records[2 * i];
        const picojson::object& result = records[2 * i + 1];
        EXPECT_EQ(text(write, "event"), R"("write")");
        EXPECT_EQ(text(write, "method"), R"("POST")");
        EXPECT_EQ(text(write, "path"), "\"" + expected[i].first + "\"");
        EXPECT_EQ(text(result, "event"), R"("write-result")");
        EXPECT_EQ(text(result, "path"), text(write, "path"));
        EXPECT_EQ(text(result, "of"), text(write, "seq"));
        EXPECT_EQ(text(result, "status"), expected[i].second);
    }
    EXPECT_EQ(text(records[0], "value"), "72");
    EXPECT_EQ(text(records[0], "before"), "70");
    EXPECT_EQ(text(records[7], "message"),
              R"("write error: the host could not access the element")");
}

TEST_F(BatchWriteTest, ARefusedBatchWritesNothing) {
    struct Case {
        std::string body;
        std::string answer;
    };
    const Case cases[] = {
        {R"({"setpoint": {"value": 1}, "pressure": {"value": 1}})",
         plainResponse("422 Unprocessable Content", "/plant/pressure: unknown endpoint")},
        {R"({"setpoint": {"value": 1}, "line1/speed": {"val": 1}})",
         plainResponse("422 Unprocessable Content",
                       "/plant/line1/speed: unsupported key \"val\" in JSON object")},
        {R"({"setpoint": {"value": 1}, "setpoint": {"value": 2}})",
         plainResponse("422 Unprocessable Content",
                       "/plant/setpoint: named more than once in the batch")},
        {"{}", plainResponse("422 Unprocessable Content", "batch names no endpoint to write")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(send("POST", "/plant/.batch-write", c.body), c.answer);
    }
    // Forbidden for one entry: refused whole, naming none.
    const std::string forbidden =
        send("POST", "/plant/.batch-write",
             R"({"setpoint": {"value": 1}, "safety/valve": {"value": 0}})");
    EXPECT_EQ(Harness::statusLine(forbidden), "HTTP/1.1 403 Forbidden\r\n");
    EXPECT_EQ(forbidden.find("valve"), std::string::npos) << forbidden;
    EXPECT_EQ(send("GET", "/plant/.batch-write"),
              "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nContent-Length: 31\r\n"
              "Content-Type: text/plain;charset=utf-8\r\n\r\na batch write is sent with POST");
    EXPECT_EQ(read("/plant/setpoint"), R"({"quality":"good","value":70})");
    server.stop();
    EXPECT_TRUE(writeRecords(log).empty());
}

TEST_F(BatchWriteTest, EntriesAreRefusedWhileTheTrailCannotBeWritten) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows does not remove a folder whose file the trail holds open";
#endif
    fs::remove_all(log.parent_path());
    const std::string reply = send("POST", "/plant/.batch-write",
                                   R"({"setpoint": {"value": 72}, "command": {"value": "x"}})");
    const std::string refused =
        R"({"message":"the write cannot be recorded in the audit log","status":503})";
    EXPECT_EQ(json(parsedBody(reply)),
              R"({"command":)" + refused + R"(,"setpoint":)" + refused + "}");
    EXPECT_EQ(read("/plant/setpoint"), R"({"quality":"good","value":70})");
}

TEST_F(BatchWriteTest, SingleWriteAnswersTheValueReadBackWhenAskedTo) {
    const std::string reply = send("POST", "/plant/line1/speed", R"({"value": 7.25})", true);
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nCache-Control: private, no-cache, max-age=0\r\n"
                     "Preference-Applied: return=representation\r\nContent-Length: 31\r\n"
                     "Content-Type: application/json\r\n\r\n{\"value\":7.25,\"quality\":\"good\"}");
    // Without the preference, and for a write-only endpoint, as ever.
    EXPECT_EQ(send("POST", "/plant/line1/speed", R"({"value": 7.5})"), kNoContent);
    EXPECT_EQ(send("POST", "/plant/command", R"({"value": "purge"})", true), kNoContent);
}

// A token that may write an endpoint but not read it learns nothing more by asking for the value
// back: it gets what a write without the preference gets.
TEST_F(BatchWriteTest, NoValueIsReadBackThatTheTokenMayNotRead) {
    ASSERT_EQ(Harness::statusLine(send("GET", "/plant/blind/level")), "HTTP/1.1 403 Forbidden\r\n");
    EXPECT_EQ(send("POST", "/plant/blind/level", R"({"value": 4.5})", true), kNoContent);
    const std::string reply =
        send("POST", "/plant/blind/.batch-write", R"({"level": {"value": 5.5}})", true);
    ASSERT_EQ(Harness::statusLine(reply), "HTTP/1.1 200 OK\r\n") << reply;
    EXPECT_EQ(json(parsedBody(reply)), R"({"level":{"status":204}})");
}

// A client that leaves while its batch is being written: every write is still carried out, each
// with its two records, in the order asked. The trail is synced for each record, so that the batch
// is still running when the first write shows.
TEST(BatchWriteDropTest, ABatchWhoseClientLeavesRunsToItsEnd) {
    constexpr int kEntries = 2000;
    const TemporaryFolder folder("korvane-batch-write-");
    const fs::path log = trailFile(folder.path);
    std::string elements;
    std::string endpoints;
    std::string body;
    for (int i = 0; i < kEntries; ++i) {
        const std::string name = "e" + std::to_string(i);
        const std::string comma = i == 0 ? "" : ", ";
        elements += comma + "\"" + name + "\": {\"type\": \"int64\"}";
        endpoints += comma + "\"/plant/many/" + name + "\": \"" + name + "\"";
        body += comma + "\"" + name + "\": {\"value\": " + std::to_string(i + 1) + "}";
    }
    Harness server({.elements = elements,
                    .endpoints = endpoints,
                    .serverMembers = R"("auditLog": {"file": )" +
                                     picojson::value(utf8Text(log)).serialize() +
                                     R"(, "sync": true})"});
    // Waits until the endpoint holds the value; false after a long time without it.
    const auto becomes = [&](int index, int value) {
        const std::string request = server.request("GET", "/plant/many/e" + std::to_string(index));
        const std::string answer =
            jsonResponse(R"({"value":)" + std::to_string(value) + R"(,"quality":"good"})");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (server.exchange(request) != answer) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    };
    {
        TlsClient client(server.port());
        ASSERT_TRUE(
            client.send(server.request("POST", "/plant/many/.batch-write", "{" + body + "}")));
        ASSERT_TRUE(becomes(0, 1));
    }
    ASSERT_TRUE(becomes(kEntries - 1, kEntries));
    server.stop();

    const std::vector<picojson::object> records = writeRecords(log);
    ASSERT_EQ(records.size(), 2u * kEntries);
    for (int i = 0; i < kEntries; ++i) {
        const picojson::object& write = records[2 * static_cast<std::size_t>(i)];
        const picojson::object& result = records[2 * static_cast<std::size_t>(i) + 1];
        ASSERT_EQ(text(write, "path"), "\"/plant/many/e" + std::to_string(i) + "\"");
        ASSERT_EQ(text(write, "value"), std::to_string(i + 1));
        ASSERT_EQ(text(result, "of"), text(write, "seq"));
        ASSERT_EQ(text(result, "status"), "204");
    }
}

} // namespace
} // namespace korvane::test
