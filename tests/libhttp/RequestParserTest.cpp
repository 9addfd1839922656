// The request parser and the path normalisation without any socket: heads to records or
// refusals, raw paths to local paths, and two pipelined requests taken apart.

#include "libhttp/RequestParser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::libhttp {
namespace {

// Makes a nullable C string comparable by content while keeping null apart from the empty string.
// The record needs that difference: "/a?" has the query "", while "/a" has none at all.
std::optional<std::string> text(const char* value) {
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Presents `bytes` to putHead `step` bytes more at a time, as a connection would: the bytes not
// yet consumed, followed by the newly received ones. Returns how many were consumed in all.
std::size_t feedHead(RequestParser& parser, std::string_view bytes, std::size_t step) {
    std::size_t received = 0;
    std::size_t consumed = 0;
    // A head that never completes ends the loop once all its bytes have been shown, so callers
    // have to check headDone themselves.
    while (!parser.headDone() && !parser.refusal() && received < bytes.size()) {
        received = std::min(bytes.size(), received + step);
        // The view starts at the first unconsumed byte, so whatever putHead left is shown again
        // with the new bytes behind it. With a step of 1 and nothing consumed, the parser sees
        // views of 1, 2, 3 bytes and so on, all from the same start.
        consumed += parser.putHead(bytes.substr(consumed, received - consumed));
    }
    return consumed;
}

// The fields after `refusal` are compared only for accepted heads, which is why refused cases stop
// at their third value.
struct HeadCase {
    const char* name;
    std::string head;
    const char* refusal = nullptr; // the refusal's status line, or nullptr when accepted
    const char* method = nullptr;
    const char* localUri = nullptr;
    const char* query = nullptr;
    // The record gives -1 when the head has no Content-Length, which keeps it apart from a stated
    // length of 0.
    long long contentLength = -1;
    bool keepAlive = false;
};

// A std::string rather than a literal, so that the `+` in the table concatenates. It has to stand
// before kHeads, because the two are initialised in the order they are written.
const std::string kHost = "Host: h\r\n";

// An accepted head must end exactly with its empty line, since the test expects every byte to be
// consumed; the "body length" case therefore brings no body. The two lengths around the limit are
// 2^63 - 1, the largest a signed 64-bit count holds, and the number after it. In the last case
// neither the empty lines nor the big field reaches the head's limit alone; only their sum passes
// it.
const std::vector<HeadCase> kHeads = {
    {"plain GET", "GET /plant/t?_=a+b HTTP/1.1\r\n" + kHost + "\r\n", nullptr, "GET", "/plant/t",
     "_=a+b", -1, true},
    {"empty query", "GET /a? HTTP/1.1\r\n" + kHost + "\r\n", nullptr, "GET", "/a", "", -1, true},
    {"absolute form", "GET http://h/a HTTP/1.1\r\n" + kHost + "\r\n", nullptr, "GET", nullptr,
     nullptr, -1, true},
    {"path normalised", "GET /a//b/../c/ HTTP/1.1\r\n" + kHost + "\r\n", nullptr, "GET", "/a/c/",
     nullptr, -1, true},
    {"body length", "POST /a HTTP/1.1\r\n" + kHost + "Content-Length: 12\r\n\r\n", nullptr, "POST",
     "/a", nullptr, 12, true},
    {"leading CRLFs", "\r\n\r\nGET /a HTTP/1.1\r\n" + kHost + "\r\n", nullptr, "GET", "/a", nullptr,
     -1, true},
    {"leading bare LFs", "\n\r\n\nGET /a HTTP/1.1\r\n" + kHost + "\r\n", nullptr, "GET", "/a",
     nullptr, -1, true},
    {"Connection: close", "GET /a HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n", nullptr,
     "GET", "/a", nullptr, -1, false},
    {"close in a list, any case",
     "GET /a HTTP/1.1\r\n" + kHost + "Connection: keep-alive, CLOSE\r\n\r\n", nullptr, "GET", "/a",
     nullptr, -1, false},
    {"close on a second Connection line",
     "GET /a HTTP/1.1\r\n" + kHost + "Connection: keep-alive\r\nConnection: x ,\tClose ,\r\n\r\n",
     nullptr, "GET", "/a", nullptr, -1, false},
    {"options that are not close",
     "GET /a HTTP/1.1\r\n" + kHost + "Connection: keep-alive, closed, upgrade\r\n\r\n", nullptr,
     "GET", "/a", nullptr, -1, true},
    {"HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n", nullptr, "GET", "/a", nullptr, -1, false},
    {"HTTP/1.0 asking for keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", nullptr,
     "GET", "/a", nullptr, -1, false},
    {"HTTP/1.0 with Transfer-Encoding",
     "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n", nullptr,
     "POST", "/a", nullptr, -1, false},
    {"CR alone before the request line", "\r\rGET /a HTTP/1.1\r\n" + kHost + "\r\n",
     "400 Bad Request"},
    {"blank before the method", " GET /a HTTP/1.1\r\n" + kHost + "\r\n", "400 Bad Request"},
    {"HTTP/1.1 without Host", "GET /a HTTP/1.1\r\n\r\n", "400 Bad Request"},
    {"Content-Length with a sign", "POST /a HTTP/1.1\r\n" + kHost + "Content-Length: +1\r\n\r\n",
     "400 Bad Request"},
    {"largest Content-Length the record shows",
     "POST /a HTTP/1.1\r\n" + kHost + "Content-Length: 9223372036854775807\r\n\r\n", nullptr,
     "POST", "/a", nullptr, 9223372036854775807, true},
    // Past it the length would turn negative, or past what the engine takes; refused at once.
    {"Content-Length of 2^63",
     "POST /a HTTP/1.1\r\n" + kHost + "Content-Length: 9223372036854775808\r\n\r\n",
     "413 Payload Too Large"},
    {"Content-Length of 2^64",
     "POST /a HTTP/1.1\r\n" + kHost + "content-length:  18446744073709551616 \r\n\r\n",
     "413 Payload Too Large"},
    {"transfer coding other than chunked",
     "POST /a HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip\r\n\r\n", "501 Not Implemented"},
    {"encoded NUL in the path", "GET /a%00 HTTP/1.1\r\n" + kHost + "\r\n", "400 Bad Request"},
    {"empty lines filling the head's room",
     std::string(RequestParser::kHeadLimit, '\n') + "GET /a HTTP/1.1\r\n" + kHost + "\r\n",
     "431 Request Header Fields Too Large"},
    {"empty lines and a head together too large",
     std::string(RequestParser::kHeadLimit / 2, '\n') + "GET /a HTTP/1.1\r\n" + kHost +
         "X-Big: " + std::string(RequestParser::kHeadLimit / 2, 'x') + "\r\n\r\n",
     "431 Request Header Fields Too Large"},
};

TEST(RequestParser, TurnsHeadsIntoRecordsOrRefusals) {
    for (const HeadCase& c : kHeads) {
        // All at once, and byte by byte.
        for (const std::size_t step : {c.head.size(), std::size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(step) + " bytes a time");
            RequestParser parser;
            const std::size_t consumed = feedHead(parser, c.head, step);
            if (c.refusal) {
                // An ASSERT, as the next line dereferences the refusal. It leaves the whole test,
                // so later cases do not run after such a failure.
                ASSERT_NE(parser.refusal(), nullptr);
                EXPECT_STREQ(parser.refusal()->status, c.refusal);
                // Neither the record nor the number of bytes consumed is checked for a refused
                // head.
                continue;
            }
            // The message is evaluated only when the assertion fails, which is when there is a
            // refusal to read it from.
            ASSERT_EQ(parser.refusal(), nullptr) << parser.refusal()->message;
            ASSERT_TRUE(parser.headDone());
            // Empty lines before the request line count as consumed too: the four bytes of
            // "\r\n\r\n" in "leading CRLFs" are part of this sum.
            EXPECT_EQ(consumed, c.head.size());
            const httplib_request_info& info = parser.info();
            EXPECT_STREQ(info.request_method, c.method);
            EXPECT_EQ(text(info.local_uri), text(c.localUri));
            EXPECT_EQ(text(info.query_string), text(c.query));
            EXPECT_EQ(info.content_length, c.contentLength);
            EXPECT_EQ(parser.keepAlive(), c.keepAlive);
        }
    }
}

TEST(RequestParser, ConsumesEmptyLinesBeforeTheRequestLineAsTheyCome) {
    RequestParser parser;
    // Two empty lines, one ended by CRLF and one by a bare LF, hence three bytes.
    EXPECT_EQ(parser.putHead("\r\n\n"), 3u);
    EXPECT_EQ(parser.putHead("\r"), 0u); // may be the start of another empty line
    // The CR left over from the call before is presented again, now with its LF, and those two
    // bytes go. The unfinished request line behind them stays with the caller.
    EXPECT_EQ(parser.putHead("\r\nGET /a HT"), 2u);
    const std::string_view head = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    // The head is presented again from its first byte, because no part of it was consumed while it
    // was incomplete.
    EXPECT_EQ(parser.putHead(head), head.size());
    EXPECT_TRUE(parser.headDone());
    EXPECT_EQ(parser.refusal(), nullptr);
}

struct PathCase {
    const char* raw;
    const char* path; // nullptr: refused
};

TEST(NormalisePath, DecodesCollapsesAndResolvesDotSegments) {
    // Escapes are decoded before segments are resolved, so "/%2e%2E/a/%2e" is treated as "/../a/."
    // and gives "/a/". They are decoded once only: "%2500" becomes the text "%00" and is accepted,
    // while "%00" itself is refused. An escape without two hex digits stays as it is.
    const PathCase cases[] = {
        {"/", "/"},
        {"/plant/temp", "/plant/temp"},
        {"/plant/temp/", "/plant/temp/"},
        {"//plant///temp", "/plant/temp"},
        {"//plant///temp//", "/plant/temp/"},
        {"/plant/./temp", "/plant/temp"},
        {"/plant/temp/.", "/plant/temp/"},
        {"/plant/x/../temp", "/plant/temp"},
        {"/plant/temp/..", "/plant/"},
        {"/plant/temp/../", "/plant/"},
        {"/..", "/"},
        {"/../../a", "/a"},
        {"/.", "/"},
        {"/a/.../.b", "/a/.../.b"},
        {"/plant/.batch-read", "/plant/.batch-read"},
        {"/plant/.batch-read/", "/plant/.batch-read/"},
        {"/plant%2Ftemp", "/plant/temp"},
        {"/%2e%2E/a/%2e", "/a/"},
        {"/a%20b%7e%7E", "/a b~~"},
        {"/a%2500", "/a%00"},
        {"/a%4", "/a%4"},
        {"/a%zz/100%", "/a%zz/100%"},
        {"/a%00b", nullptr},
        {"/a/..%00", nullptr},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.raw);
        // Shows that the result replaces what the string held; appending would give "stale/" for
        // "/".
        std::string path = "stale";
        const bool accepted = normalisePath(c.raw, path);
        EXPECT_EQ(accepted, c.path != nullptr);
        // A failed EXPECT does not stop the test, so a path wrongly accepted still gets here, with
        // no expected text to compare.
        if (accepted && c.path) {
            EXPECT_EQ(path, c.path);
        }
    }
}

// One request taken from the front of `bytes` by a parser of its own, with its body read through
// a small buffer; the bytes it consumed are removed.
struct Taken {
    // Owned copies, since the record's strings are read from a parser that ends with take().
    std::string method;
    std::string localUri;
    std::string body;
    bool keepAlive;
};

Taken take(std::string_view& bytes) {
    RequestParser parser;
    bytes.remove_prefix(parser.putHead(bytes));
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. The loop
    // below tests the same conditions again, so it is skipped after a failure here.
    EXPECT_TRUE(parser.headDone());
    EXPECT_EQ(parser.refusal(), nullptr);
    std::string body;
    // A request without a body has to count as done as soon as its head is; otherwise the first
    // round would report an incomplete body.
    while (parser.headDone() && !parser.bodyDone() && !parser.refusal()) {
        // Smaller than the five bytes of "hello", so the body has to come out over several calls
        // with the parser keeping its place in between.
        char buffer[3];
        std::size_t produced = 0;
        const std::size_t used = parser.putBody(bytes, buffer, sizeof buffer, produced);
        // Consuming without producing is still progress, as with chunk framing. Only when neither
        // happens would the loop repeat the same call for ever.
        if (used == 0 && produced == 0) {
            ADD_FAILURE() << "body incomplete";
            break;
        }
        // The two counts differ for a chunked body: size lines and line ends are consumed but
        // never show up in the buffer.
        bytes.remove_prefix(used);
        body.append(buffer, produced);
    }
    // Both strings must be non-null to be copied, so a request in absolute form, whose record has
    // no local path, cannot be taken this way.
    return {parser.info().request_method, parser.info().local_uri, body, parser.keepAlive()};
}

TEST(RequestParser, TakesPipelinedRequestsApartExactly) {
    // The same request in both framings, so that one set of expectations holds for either.
    const std::string first[] = {
        "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
        "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
        "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n",
    };
    // The second request follows at once, or after the empty line that some clients send.
    const std::string second = "GET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    for (const std::string& request : first) {
        for (const std::string between : {"", "\r\n"}) {
            SCOPED_TRACE(request + between);
            // Holds the bytes that the view below points into, so it has to outlive both calls of
            // take().
            const std::string all = request + between + second;
            std::string_view bytes = all;

            const Taken one = take(bytes);
            EXPECT_EQ(one.method, "POST");
            EXPECT_EQ(one.localUri, "/a");
            EXPECT_EQ(one.body, "hello");
            EXPECT_TRUE(one.keepAlive);
            // The first parser must stop at the last byte of its body. The empty line in between
            // is left for the second parser, which skips it before its request line.
            EXPECT_EQ(bytes, between + second);

            const Taken two = take(bytes);
            EXPECT_EQ(two.method, "GET");
            EXPECT_EQ(two.localUri, "/b");
            EXPECT_EQ(two.body, "");
            EXPECT_FALSE(two.keepAlive);
            EXPECT_TRUE(bytes.empty());
        }
    }
}

// A chunk-size line or a trailer section that does not end is refused once the bytes waiting for
// its end pass the limit, however they are split; up to the limit it is taken.
TEST(RequestParser, BoundsTheChunkLinesAndTrailersItWaitsFor) {
    const std::string head = "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::size_t line = RequestParser::kChunkLineLimit;
    const std::size_t trailer = RequestParser::kTrailerLimit;
    // A trailer section of `size` bytes, its final empty line included.
    const auto trailerOf = [](std::size_t size) {
        // The 11 bytes are "X-Pad: " (7) and the two closing line ends (4): a size of 20 gives
        // nine letters of padding. A size below 11 would wrap around.
        return "X-Pad: " + std::string(size - 11, 'p') + "\r\n\r\n";
    };
    struct Case {
        const char* name;
        std::string body;
        const char* status; // nullptr when the body is taken whole
    };
    // The chunk line's limit includes its line end: "1;" (2), line - 4 letters and CRLF (2) make
    // exactly `line` bytes, and one letter more is refused. The trailer's limit starts after the
    // "0\r\n" line. The cases without an end must be refused although their end never comes.
    const std::vector<Case> cases = {
        {"extension up to the limit", "1;" + std::string(line - 4, 'e') + "\r\nx\r\n0\r\n\r\n",
         nullptr},
        {"extension past the limit", "1;" + std::string(line - 3, 'e') + "\r\nx\r\n0\r\n\r\n",
         "400"},
        {"extension that never ends", "1;" + std::string(4 * line, 'e'), "400"},
        {"size of endless zeros", std::string(4 * line, '0'), "400"},
        {"trailer up to the limit", "0\r\n" + trailerOf(trailer), nullptr},
        {"trailer past the limit", "0\r\n" + trailerOf(trailer + 1), "431"},
        {"trailer field that never ends", "0\r\nX-Pad: " + std::string(4 * trailer, 'p'), "431"},
    };
    for (const Case& c : cases) {
        // The second size hands over the whole body in a single call, so the limits must hold
        // within one call as well as across several.
        for (const std::size_t piece : {std::size_t{1000}, c.body.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
            RequestParser parser;
            ASSERT_EQ(parser.putHead(head), head.size());
            std::string pending;
            // There is one call of putBody for each piece, so each call must go as far as its
            // bytes allow. The output buffer never holds it up, as these bodies decode to one byte
            // at most.
            for (std::size_t at = 0; at < c.body.size() && !parser.refusal(); at += piece) {
                pending += c.body.substr(at, piece);
                char out[64];
                std::size_t produced = 0;
                pending.erase(0, parser.putBody(pending, out, sizeof out, produced));
                if (!parser.refusal()) {
                    // Until it refuses, the parser may leave no more than this unconsumed, which
                    // bounds what a connection has to buffer for it. The sum covers both kinds of
                    // waiting, whichever the case is in.
                    EXPECT_LE(pending.size(), line + trailer);
                }
            }
            if (c.status == nullptr) {
                EXPECT_EQ(parser.refusal(), nullptr);
                EXPECT_TRUE(parser.bodyDone());
            } else {
                ASSERT_NE(parser.refusal(), nullptr);
                EXPECT_THAT(parser.refusal()->status, ::testing::StartsWith(c.status));
            }
        }
    }
}

// Chunk-size lines cost like the body they carry: extensions that would stream without end are
// refused once they and the chunks pass the body's limit, and what a body's rate counts is the
// decoded body alone.
TEST(RequestParser, CountsChunkFramingAgainstTheBodyLimitButNotAsBody) {
    RequestParser parser;
    const std::string head = "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_EQ(parser.putHead(head), head.size());
    // The size line is exactly as long as allowed, so only the body's limit can refuse it. Each
    // chunk costs kChunkLineLimit + 3 bytes and carries a single byte of body.
    const std::string chunk =
        "1;" + std::string(RequestParser::kChunkLineLimit - 4, 'e') + "\r\nx\r\n";
    std::uint64_t sent = 0;
    std::string pending;
    // The second condition ends the loop if no refusal ever comes, so that the test fails below
    // instead of running on.
    while (!parser.refusal() && sent <= 2 * RequestParser::kBodyLimit) {
        pending += chunk;
        char out[8];
        std::size_t produced = 0;
        pending.erase(0, parser.putBody(pending, out, sizeof out, produced));
        // Counts the refused chunk as well, which the two checks on `sent` below allow for.
        sent += chunk.size();
    }
    ASSERT_NE(parser.refusal(), nullptr);
    EXPECT_STREQ(parser.refusal()->status, "413 Payload Too Large");
    // The refusal must come with the very chunk that takes the sum past the limit, so at most one
    // chunk lies beyond it.
    EXPECT_LE(sent, RequestParser::kBodyLimit + chunk.size());
    // With one body byte in each chunk, the division gives the number of chunks sent: if the tenth
    // is refused, nine bytes are counted. The framing that used up the limit does not appear in
    // this figure.
    EXPECT_EQ(parser.bodyBytes(), sent / chunk.size() - 1)
        << "the refused chunk's byte not counted";
}

} // namespace
} // namespace korvane::libhttp
