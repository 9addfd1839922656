/*
 * Tests writing several endpoints with one POST, and the option to get the written values read
 * back. The fixture registers elements that differ in type, access and simulated failure; requests
 * are then routed through the server code, and both the answer text and the values left in the
 * elements are compared. One test skips the routing and carries out the batch directly, so that it
 * can pass in an audit trail that fails. The last tests cover the Prefer header and a write to a
 * single endpoint.
 */
#include "ServerFixture.hpp"

#include "http/BatchLimits.hpp"
#include "http/BatchWrite.hpp"
#include "http/HttpStatus.hpp"
#include "http/JsonBody.hpp"
#include "http/ReadBack.hpp"

#include <korvane/data/error.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::plugins::webService::test {
namespace {

using korvane::data::Error;
using korvane::model::Access;
using korvane::model::ValueType;
using korvane::model::WriteFailure;

// The answer's body, after its head.
std::string bodyOf(const std::string& answer) {
    // A refusal's text has no blank line and is returned whole; otherwise the 4 skips the blank
    // line's two line ends.
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? answer : answer.substr(end + 4);
}

// Each element stands for one way an entry can end: accepted, wrong type, not writable, gone,
// failed, or written but not readable.
class BatchWriteTest : public testing::Test {
protected:
    BatchWriteTest() {
        // The tests compare with the starting values 70 and 1.5 to tell whether a write took
        // place.
        setpoint = fixture.add("/plant/setpoint", {.type = ValueType::int64, .value = 70});
        speed = fixture.add("/plant/line1/speed", {.type = ValueType::float64, .value = 1.5});
        command =
            fixture.add("/plant/command", {.type = ValueType::string, .access = Access::write});
        fixture.add("/plant/running", {.type = ValueType::boolean, .access = Access::read});
        fixture.add("/plant/gone", {.failWrites = WriteFailure::gone});
        fixture.add("/plant/broken", {.failWrites = WriteFailure::io});
        // Writes to this one succeed and only reading its value fails, unlike command, which
        // doesn't allow reading at all.
        unreadable = fixture.add("/plant/unreadable", {.value = 1.0, .failReads = {"value"}});
    }

    // The whole answer: the bytes written, or the refusal's status and message.
    std::string answer(const char* method, std::string uri, std::string body,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
        RecordedRequest request(method, std::move(uri), std::nullopt, std::move(body),
                                   std::nullopt, std::move(headers));
        try {
            routeRequest(fixture.on(request));
        } catch (const HttpError& error) {
            // A refusal must be thrown before anything of an answer has gone out, since the status
            // couldn't be changed afterwards.
            EXPECT_EQ(request.writes, 0);
            // Extra headers are added in parentheses and only if there are any, as in the 405
            // answer that ends with (Allow: POST).
            return error.status + ": " + error.message + (error.extraHeaders.empty() ? "" : " (") +
                   error.extraHeaders + (error.extraHeaders.empty() ? "" : ")");
        }
        return request.written;
    }

    // Posts to the /plant directory, so the names in the body are relative to it.
    std::string batch(std::string body, bool readBack = false) {
        if (readBack)
            return answer("POST", "/plant/.batch-write", std::move(body),
                          {{"Prefer", "return=representation"}});
        return answer("POST", "/plant/.batch-write", std::move(body));
    }

    ServerFixture fixture;
    std::shared_ptr<GenericElement> setpoint;
    std::shared_ptr<GenericElement> speed;
    std::shared_ptr<GenericElement> command;
    std::shared_ptr<GenericElement> unreadable;
};

// The batch answers 200 even when entries fail, and each entry carries its own status. A failed
// entry doesn't stop the later ones: command is written after line1/speed was refused.
TEST_F(BatchWriteTest, WritesEachEntryInOrderWithItsOwnResult) {
    const std::string reply = batch(R"({"setpoint": {"value": 72}, "line1/speed": {"value": "x"},
        "command": {"value": "purge"}, "gone": {"value": 1}, "broken": {"value": 1}})");
    EXPECT_THAT(reply, testing::StartsWith("HTTP/1.1 200 OK\r\n"
                                           "Cache-Control: private, no-cache, max-age=0\r\n"));
    // Of the three failures only the I/O error gets a prefix before its message.
    EXPECT_EQ(bodyOf(reply), R"({"setpoint":{"status":204},)"
                             R"("line1/speed":{"status":422,"message":")" +
                                 make_error_code(Error::wrongType).message() +
                                 R"("},"command":{"status":204},)"
                                 R"("gone":{"status":410,"message":")" +
                                 make_error_code(Error::elementGone).message() +
                                 R"("},"broken":{"status":500,"message":"write error: )" +
                                 make_error_code(Error::ioError).message() + R"("}})");
    // The accepted entry has changed its element, while the one refused for its type still holds
    // the old value.
    EXPECT_TRUE(sameValue(ServerFixture::valueOf(*setpoint), std::int64_t{72}));
    EXPECT_TRUE(sameValue(ServerFixture::valueOf(*speed), 1.5));
}

// A failed read doesn't turn a successful write into an error: unreadable still reports 204, only
// without a read member.
TEST_F(BatchWriteTest, ReadBackGivesEachReadableWrittenEntryItsRead) {
    const std::string reply = batch(R"({"setpoint": {"value": 72}, "command": {"value": "purge"},
                  "line1/speed": {"value": true}, "unreadable": {"value": 2}})",
                                    true);
    EXPECT_THAT(reply, testing::HasSubstr("\r\nPreference-Applied: return=representation\r\n"));
    // Write-only, refused, or not readable now: the result alone.
    EXPECT_EQ(bodyOf(reply), R"({"setpoint":{"status":204,"read":{"value":72,"quality":"good"}},)"
                             R"("command":{"status":204},)"
                             R"("line1/speed":{"status":422,"message":")" +
                                 make_error_code(Error::wrongType).message() +
                                 R"("},"unreadable":{"status":204}})");
}

// Faults found while the JSON is parsed give 400 with a line number; faults of an entry that was
// parsed give 422 with the endpoint's full path. So a repeated value key is a 400, but an
// unsupported key or a repeated endpoint is a 422.
TEST_F(BatchWriteTest, BatchIsJudgedWholeBeforeAnythingIsWritten) {
    struct Case {
        std::string body;
        std::string answer; // or its start when it ends in "..."
    };
    // Several cases put a valid write of setpoint before the faulty entry. Writing entries as they
    // are parsed would then leave 1 in the element.
    const Case cases[] = {
        {"{}", "422 Unprocessable Content: batch names no endpoint to write"},
        {R"({"setpoint": {"value": 1}, "nothing": {"value": 1}})",
         "422 Unprocessable Content: /plant/nothing: unknown endpoint"},
        {R"({"setpoint": {"value": 1}, "running": {"value": true}})",
         "422 Unprocessable Content: /plant/running: endpoint does not support writing"},
        {R"({"setpoint": {"value": 1}, "line1/speed": {"value": 1}, "setpoint": {"value": 2}})",
         "422 Unprocessable Content: /plant/setpoint: named more than once in the batch"},
        {R"({"setpoint": {"value": 1}, "line1/speed": {"val": 1}})",
         "422 Unprocessable Content: /plant/line1/speed: unsupported key \"val\" in JSON object"},
        {R"({"setpoint": {"value": null}})",
         "422 Unprocessable Content: /plant/setpoint: unsupported JSON type for \"value\" key "
         "(must be Boolean, number, or string)"},
        {R"({"setpoint": {}})",
         "422 Unprocessable Content: /plant/setpoint: missing \"value\" key in JSON object"},
        {"{\"setpoint\": {\"value\": 1},\n\"line1/speed\": 5}",
         "400 Bad Request: line 2: /plant/line1/speed: ..."},
        {"{\"setpoint\": {\"value\": 1,\n\"value\": 2}}",
         "400 Bad Request: line 2: /plant/setpoint: duplicate \"value\" key in JSON object"},
        {R"({"/setpoint": {"value": 1}})",
         "400 Bad Request: line 1: endpoint path must not start or end with a slash (\"/\")"},
        {R"({"": {"value": 1}})", "400 Bad Request: line 1: empty endpoint path"},
        {R"([{"setpoint": {"value": 1}}])", "400 Bad Request: line 1: ..."},
        {R"({"setpoint": {"value": 1}} {})", "400 Bad Request: line 1: ..."},
    };
    for (const Case& c : cases) {
        // Puts the body into every failure message of this round, including one raised inside
        // answer.
        SCOPED_TRACE(c.body);
        const std::string reply = batch(c.body);
        if (c.answer.ends_with("..."))
            EXPECT_THAT(reply, testing::StartsWith(c.answer.substr(0, c.answer.size() - 3)));
        else
            EXPECT_EQ(reply, c.answer);
        // Checked after each case, so the case that let a write through is the one reported.
        EXPECT_TRUE(sameValue(ServerFixture::valueOf(*setpoint), std::int64_t{70}));
    }
}

TEST_F(BatchWriteTest, RefusesMoreEntriesThanTheBatchLimit) {
    std::string body = "{";
    // The <= makes one entry too many: for a limit of 100000 the names run from e0 to e100000.
    // They are all different and none exists, so the 413 also shows that the count is checked
    // before the endpoints are looked up.
    for (std::size_t i = 0; i <= kMaxBatchItems; ++i)
        body += (i == 0 ? "\"e" : ",\"e") + std::to_string(i) + R"(":{"value":1})";
    body += "}";
    EXPECT_EQ(batch(body), "413 Payload Too Large: batch names more than 100000 endpoints");
}

TEST_F(BatchWriteTest, OnlyPostIsAllowedAndOnlyBelowADirectory) {
    // The empty body would be a 400 with POST, so the 405 shows that the method is judged first.
    for (const char* method : {"GET", "HEAD", "PUT"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(answer(method, "/plant/.batch-write", ""),
                  "405 Method Not Allowed: a batch write is sent with POST (Allow: POST)");
    }
    // An unknown directory in the URI is a 404, whereas an unknown endpoint named in the body is a
    // 422.
    EXPECT_EQ(answer("POST", "/nowhere/.batch-write", R"({"a": {"value": 1}})"),
              "404 Not Found: unknown endpoint");
    // Names are appended to the directory even if they repeat it, which gives
    // /plant/plant/setpoint.
    EXPECT_EQ(batch(R"({"plant/setpoint": {"value": 1}})"),
              "422 Unprocessable Content: /plant/plant/setpoint: unknown endpoint");
}

// An audit trail that records the calls made of it, and cannot record from the write `failAt` on.
class RecordingAudit final : public WriteAudit {
public:
    // failAt counts from zero, so 1 lets the first write through and refuses the second.
    explicit RecordingAudit(std::size_t failAt) : failAt_(failAt) {}

    std::optional<std::uint64_t> recordWrite(const BatchEntry& entry, const BodyValue&) override {
        // The counter rises on refused attempts as well, so once failAt is reached every later
        // call throws too.
        if (writes_++ >= failAt_)
            throw HttpError(httpStatus::kServiceUnavailable, "no trail", "");
        calls.push_back("write " + entry.path);
        // The identifier is the position in calls, counted from one, so the first write gets 1.
        return calls.size();
    }
    void recordResult(std::optional<std::uint64_t> of, const BatchEntry& entry,
                      const WriteOutcome& outcome) override {
        // The identifier is dereferenced unchecked, so a result may only be recorded for a write
        // that recordWrite accepted.
        calls.push_back("result of " + std::to_string(*of) + " " + entry.path + " " +
                        std::string(outcome.status));
    }

    std::vector<std::string> calls;

private:
    std::size_t failAt_;
    // Attempts to record a write, kept apart from calls, which holds results too.
    std::size_t writes_ = 0;
};

TEST_F(BatchWriteTest, AWriteThatCannotBeRecordedRefusesItAndEveryLaterOne) {
    const auto third = fixture.add("/plant/third", {.value = 3.0});
    // The entries come in the order of these paths, and values below is matched to them by
    // position.
    const std::vector<BatchEntry> entries = resolveBatchEntries(
        fixture.configuration, {"/plant/setpoint", "/plant/line1/speed", "/plant/third"},
        Endpoint::kWritable);
    // true is the wrong type for line1/speed and would give 422 if the write were tried. The
    // expected 503 shows that the write is recorded before it is carried out.
    const std::vector<BodyValue> values = {std::int64_t{71}, true, 4.0};
    RecordingAudit audit(1);
    // The /plant/ prefix is taken off the names in the answer, while the audit trail gets the full
    // paths.
    const BatchWriteAnswer answer = carryOutBatchWrite(entries, values, "/plant/", audit,
                                                       fixture.configuration.readAttributes, {});
    EXPECT_EQ(answer.body, R"({"setpoint":{"status":204},)"
                           R"("line1/speed":{"status":503,"message":"no trail"},)"
                           R"("third":{"status":503,"message":"no trail"}})");
    // The result follows its own write directly, and the two refused entries leave no result
    // behind.
    EXPECT_THAT(audit.calls, testing::ElementsAre("write /plant/setpoint",
                                                  "result of 1 /plant/setpoint 204 No Content"));
    EXPECT_TRUE(sameValue(ServerFixture::valueOf(*setpoint), std::int64_t{71}));
    // 4.0 would have been a valid value here, so the unchanged 3.0 shows that the write was never
    // made.
    EXPECT_TRUE(sameValue(ServerFixture::valueOf(*third), 3.0));
}

// Commas separate preferences and semicolons separate the parameters of one preference. In
// handling=strict; return=representation the second part therefore belongs to handling and doesn't
// count. Name and value are compared without regard to case, quotes around the value are allowed,
// and the value must match as a whole.
TEST(PreferTest, FindsReturnRepresentationAmongPreferences) {
    for (const char* prefer : {"return=representation", "RETURN = \"representation\"",
                               "respond-async, return=representation",
                               "return=representation; foo=bar", "wait=10,return=Representation"})
        EXPECT_TRUE(asksForRepresentation(prefer)) << prefer;
    for (const char* prefer : {"", "return=minimal", "return", "representation",
                               "handling=strict; return=representation", "return=representation2"})
        EXPECT_FALSE(asksForRepresentation(prefer)) << prefer;
}

// The header name is in lower case here and capitalised in the batch tests; both must be found.
TEST_F(BatchWriteTest, SinglePostReadsTheValueBackWhenAskedTo) {
    const std::vector<std::pair<std::string, std::string>> prefer = {
        {"prefer", "return=representation"}};
    // With the value read back the answer is a 200 with a body instead of the bare 204. The length
    // 29 is that of the JSON text at the end.
    EXPECT_EQ(answer("POST", "/plant/setpoint", R"({"value": 72})", prefer),
              "HTTP/1.1 200 OK\r\nCache-Control: private, no-cache, max-age=0\r\n"
              "Preference-Applied: return=representation\r\nContent-Length: 29\r\n"
              "Content-Type: application/json\r\n\r\n{\"value\":72,\"quality\":\"good\"}");
    // Write-only, or not readable now: the write's own answer.
    EXPECT_EQ(answer("POST", "/plant/command", R"({"value": "purge"})", prefer),
              "HTTP/1.1 204 No Content\r\n\r\n");
    // The write has already been made when the read fails, so the answer must still report
    // success.
    EXPECT_EQ(answer("POST", "/plant/unreadable", R"({"value": 2})", prefer),
              "HTTP/1.1 204 No Content\r\n\r\n");
    // A refused write is answered as without the preference.
    EXPECT_EQ(answer("POST", "/plant/setpoint", R"({"value": "x"})", prefer),
              "422 Unprocessable Content: " + make_error_code(Error::wrongType).message());
}

} // namespace
} // namespace korvane::plugins::webService::test
