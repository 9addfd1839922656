// Reads, writes and batch reads over real TLS against the runner: the exact response bytes,
// bodies of every transfer form, and the refusal of an oversized body.

#include "Harness.hpp"

#include "support/Responses.hpp"
#include "support/TlsClient.hpp"

#include <korvane/data/error.hpp>

#include <gtest/gtest.h>

#include <string>

namespace korvane::test {
namespace {

// All tests of the suite talk to one server, so a written value outlives the test that wrote it.
// Tests that read "setpoint" or "text" write it first, and "wide" is written by a single test; a
// new test must keep to this to stay independent of the running order.
class ReadWriteTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. "broken" fails when its quality is read, and
    // "counter" has a type the server does not serve, so both exist for the error answers. The
    // extra attribute "unit" shows up for "temp" alone, as no other element has one.
    static void SetUpTestSuite() {
        server = new Harness({
            .elements = R"(
                "temp": {"type": "double", "value": 71.5, "attributes": {"unit": "degC"}},
                "press": {"type": "uint64", "value": 3},
                "name": {"type": "u16string", "value": "x\u20ac\ud83d\ude00"},
                "wide": {"type": "wstring", "value": "\ud83d\ude00"},
                "broken": {"type": "bool", "failReads": ["quality"]},
                "counter": {"type": "int32", "value": 7},
                "text": {"type": "string"},
                "setpoint": {"type": "double"})",
            .endpoints = R"("/plant/temp": "temp", "/plant/line1/press": "press",
                            "/plant/name": "name", "/plant/wide": "wide",
                            "/plant/broken": "broken",
                            "/plant/counter": "counter", "/plant/text": "text",
                            "/plant/setpoint": "setpoint")",
            .serverMembers = R"("extraReadAttributes": ["unit"])",
        });
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    static std::string get(const std::string& target) {
        return server->exchange(server->request("GET", target));
    }
    static std::string post(const std::string& target, const std::string& body) {
        return server->exchange(server->request("POST", target, body));
    }
    // A request with the token and the given further header lines, without a body.
    static std::string head(const std::string& requestLine, const std::string& headers) {
        // Each line in headers must bring its own line end. The final "\r\n" then forms the blank
        // line that closes the header section; without it the server would keep waiting for more
        // headers.
        return requestLine + "\r\nHost: localhost\r\nAuthorization: Bearer " + server->token() +
               "\r\n" + headers + "\r\n";
    }

    // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite and null outside
    // of them, so the helpers above work only while the suite runs.
    static inline Harness* server = nullptr;
};

TEST_F(ReadWriteTest, GetAnswersTheDocumentWithItsHeaders) {
    EXPECT_EQ(get("/plant/temp"), jsonResponse(R"({"value":71.5,"quality":"good","unit":"degC"})"));
    EXPECT_EQ(get("/plant/name"),
              jsonResponse("{\"value\":\"x\u20ac\U0001F600\",\"quality\":\"good\"}"));
    EXPECT_EQ(get("/plant/nothing"), plainResponse("404 Not Found", "unknown endpoint"));
}

TEST_F(ReadWriteTest, BatchFormsAnswerAlike) {
    const std::string expected = jsonResponse(R"([{"value":3,"quality":"good"},)"
                                              R"({"value":71.5,"quality":"good","unit":"degC"}])");
    // In the query %2F stands for the slash within a path and the plus sign separates two paths,
    // both relative to /plant. The answer follows the order of the request, not that of the
    // configuration.
    EXPECT_EQ(get("/plant/.batch-read?_=line1%2Fpress+temp"), expected);
    EXPECT_EQ(post("/plant/.batch-read", R"(["line1/press", "temp"])"), expected);
    // The refused entry stands on the third line of the body, after the bracket and the first
    // path, and the message counts lines that way.
    EXPECT_EQ(post("/.batch-read", "[\n\"plant/temp\",\n\"/plant/temp\"]"),
              plainResponse("400 Bad Request",
                            "line 3: endpoint path must not start or end with a slash (\"/\")"));
    // A single read of an unknown endpoint gives 404, but in a batch it gives 422 with the full
    // path, since the batch address itself exists.
    EXPECT_EQ(get("/plant/.batch-read?_=temp+nothing"),
              plainResponse("422 Unprocessable Content", "/plant/nothing: unknown endpoint"));
}

TEST_F(ReadWriteTest, FailedReadsSendNoPartialDocument) {
    // "temp" can be read and comes first, yet nothing of it may appear: one failed read turns the
    // whole answer into a 500 that names the endpoint and, after the '#', the attribute.
    EXPECT_EQ(get("/plant/.batch-read?_=temp+broken"),
              plainResponse("500 Internal Server Error",
                            "internal error: /plant/broken#quality: read error: " +
                                make_error_code(korvane::data::Error::ioError).message()));
    EXPECT_EQ(get("/plant/counter"),
              plainResponse("500 Internal Server Error",
                            "internal error: endpoint contains unsupported data type"));
}

TEST_F(ReadWriteTest, PostWritesTheValueAndAnswersNoContent) {
    // The exponent form is a valid JSON number: 2e1 is stored as 20 and reads back without a
    // fraction.
    EXPECT_EQ(post("/plant/setpoint", R"({"value": 2e1})"), kNoContent);
    EXPECT_EQ(get("/plant/setpoint"), jsonResponse(R"({"value":20,"quality":"good"})"));
    EXPECT_EQ(post("/plant/setpoint", R"({"value": "warm"})"),
              plainResponse("422 Unprocessable Content",
                            make_error_code(korvane::data::Error::wrongType).message()));
}

// Wide text is UTF-16 on Windows and UTF-32 elsewhere: a character outside the BMP makes the same
// round trip on both, and an unpaired surrogate in a body is stored as U+FFFD.
TEST_F(ReadWriteTest, WideTextRoundTripsOnEveryPlatform) {
    EXPECT_EQ(get("/plant/wide"), jsonResponse("{\"value\":\"\U0001F600\",\"quality\":\"good\"}"));
    EXPECT_EQ(post("/plant/wide", R"({"value": "w\u20ac\ud83d\ude00"})"), kNoContent);
    EXPECT_EQ(get("/plant/wide"),
              jsonResponse("{\"value\":\"w\u20ac\U0001F600\",\"quality\":\"good\"}"));
    EXPECT_EQ(post("/plant/wide", "{\"value\": \"a\\ud800b\U0001F601\"}"), kNoContent);
    EXPECT_EQ(get("/plant/wide"),
              jsonResponse("{\"value\":\"a\uFFFDb\U0001F601\",\"quality\":\"good\"}"));
}

TEST_F(ReadWriteTest, ChunkedBodyIsReadToItsEnd) {
    // Chunk sizes are hexadecimal: 5 covers {"val and b, which is 11, covers the rest of the
    // document. The split falls inside the member name, so the chunks must be joined before
    // parsing. The chunk of size 0 ends the body.
    const std::string request =
        head("POST /plant/setpoint HTTP/1.1", "Transfer-Encoding: chunked\r\n") +
        "5\r\n{\"val\r\n" + "b\r\nue\": -30.5}\r\n" + "0\r\n\r\n";
    EXPECT_EQ(server->exchange(request), kNoContent);
    EXPECT_EQ(get("/plant/setpoint"), jsonResponse(R"({"value":-30.5,"quality":"good"})"));
}

TEST_F(ReadWriteTest, LargeBodyIsReadWhole) {
    // The JSON around the text takes 13 characters, 11 before it and 2 after, which brings the
    // body to exactly 100000 bytes.
    const std::string text(100000 - 13, 'k');
    const std::string body = R"({"value": ")" + text + R"("})";
    ASSERT_EQ(body.size(), 100000u);
    EXPECT_EQ(post("/plant/text", body), kNoContent);
    EXPECT_EQ(get("/plant/text"), jsonResponse(R"({"value":")" + text + R"(","quality":"good"})"));
}

// The refusal comes as soon as the headers are in: the client sends no body at all, and ends its
// side only so that the kit stops waiting for the body it would otherwise read and discard.
TEST_F(ReadWriteTest, OversizedBodyIsRefusedBeforeItArrives) {
    TlsClient client(server->port());
    // The announced length is 64 MiB plus one byte: 67108864 + 1.
    ASSERT_TRUE(client.send(head("POST /plant/text HTTP/1.1", "Content-Length: 67108865\r\n")));
    client.breakOff();
    std::string refusal = plainResponse("413 Payload Too Large", "payload size too large");
    // The expected answer has one header more than the other refusals. It is inserted right after
    // the status line, since the comparison is byte for byte and includes header order.
    refusal.insert(refusal.find("\r\n") + 2, "Connection: close\r\n");
    EXPECT_EQ(client.readAll(), refusal);
}

} // namespace
} // namespace korvane::test
