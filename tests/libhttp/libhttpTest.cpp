#include "AnswerText.hpp"
#include "libhttp/HttpsKit.hpp"
#include "libhttp/Kit.hpp"
#include "support/ProcessResources.hpp"
#include "support/TcpConnection.hpp"
#include "support/TestCertificate.hpp"
#include "support/TlsClient.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::test {
namespace {

using ::testing::HasSubstr;

// A test's handler: 1 when it has answered; 0 to have the kit read the body (on the head) or
// answer 404 itself.
using Handler = std::function<int(korvane::libhttp::Request&)>;
using korvane::libhttp::Limits;

// The kit's limits for most tests: connections kept, so that an answer is read by its framing.
Limits keptConnections() {
    Limits limits;
    // With the default of zero the kit closes after each answer and adds "Connection: close" to
    // it, which the expected answers of most tests do not contain.
    limits.keepAliveTimeout = std::chrono::seconds(5);
    return limits;
}

// A kit server on a free loopback port with a throw-away certificate; it hands every request to
// the test's handler (and a request on its head to the check handler, when there is one) and
// keeps every log message.
class TestServer final : private korvane::libhttp::Handler {
public:
    explicit TestServer(test::Handler handler, Limits limits = keptConnections(),
                        test::Handler check = {})
        : handler_(std::move(handler)), check_(std::move(check)) {
        port_ = freeLoopbackPort();
        korvane::libhttp::Options options = optionsFor(port_, certificate_.path().string());
        options.headChecks = static_cast<bool>(check_);
        options.limits = limits;
        context_ = new httplib_context(*this, options);
        if (!context_->start()) {
            delete context_;
            throw std::runtime_error("test server did not start");
        }
    }
    ~TestServer() { stop(); }

    void stop() {
        if (context_ != nullptr) {
            context_->stop();
        }
        delete context_;
        context_ = nullptr;
    }

    // `authorities`, when given, is the file of client certificate authorities.
    std::unique_ptr<korvane::libhttp::HttpsServer>
    start(int port, const std::string& certificateFile, const std::string& authorities = {}) {
        korvane::libhttp::Options options = optionsFor(port, certificateFile);
        if (!authorities.empty()) {
            options.clientCertificates = korvane::libhttp::ClientCertificateSettings{authorities};
        }
        options.headChecks = false;
        return korvane::libhttp::HttpsServer::start(*this, options);
    }

    int port() const { return port_; }
    httplib_context& kit() { return *context_; }
    const TestCertificate& certificate() const { return certificate_; }
    std::vector<std::string> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::string logText() const {
        std::string text;
        for (const std::string& line : log()) {
            text += line + "\n";
        }
        return text;
    }

private:
    static korvane::libhttp::Options optionsFor(int port, const std::string& certificateFile) {
        korvane::libhttp::Options options;
        options.address = "127.0.0.1";
        options.port = static_cast<std::uint16_t>(port);
        options.certificateFile = certificateFile;
        return options;
    }
    korvane::libhttp::Next checkCallback(korvane::libhttp::Request& request) override {
        return check_(request) != 0 ? korvane::libhttp::Next::answered
                                    : korvane::libhttp::Next::readBody;
    }
    korvane::libhttp::Next requestCallback(korvane::libhttp::Request& request) override {
        return handler_(request) != 0 ? korvane::libhttp::Next::answered
                                      : korvane::libhttp::Next::unanswered;
    }
    void logCallback(std::string_view message) override {
        std::lock_guard lock(mutex_);
        log_.emplace_back(message);
    }

    test::Handler handler_;
    test::Handler check_;
    TestCertificate certificate_;
    int port_ = 0;
    httplib_context* context_ = nullptr;
    // Mutable because log() is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

int answerOk(korvane::libhttp::Request& request) {
    answerText(request, kOk);
    return 1;
}

// What a handler saw of one request, copied out of the kit's buffers.
struct SeenRequest {
    std::string method;
    std::optional<std::string> localUri;
    std::optional<std::string> query;
    long long contentLength = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

std::optional<std::string> copy(const std::optional<std::string_view>& text) {
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Records the request and its body (with `release`: frees the body once taken, and checks that it
// is gone), and answers 200.
class RecordingHandler {
public:
    explicit RecordingHandler(bool release = false) : release_(release) {}

    Handler handler() {
        return [this](korvane::libhttp::Request& request) {
            SeenRequest seen;
            seen.method = request.method();
            seen.localUri = copy(request.path());
            seen.query = copy(request.query());
            seen.contentLength = request.contentLength();
            for (const korvane::libhttp::Header& header : request.headers()) {
                seen.headers.emplace_back(header.name, header.value);
            }
            const korvane::libhttp::RequestBody body = request.body();
            EXPECT_EQ(body.state, korvane::libhttp::RequestBody::State::whole);
            seen.body = body.bytes;
            if (release_) {
                request.releaseBody();
                EXPECT_EQ(request.body().bytes.size(), 0u);
            }
            const int result = answerOk(request);
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(std::move(seen));
            }
            recorded_.notify_all();
            return result;
        };
    }

    // The requests seen since the last call, once there are `expected` of them (a client that
    // breaks off can finish before the handler does) or the client timeout has passed.
    std::vector<SeenRequest> take(size_t expected) {
        std::unique_lock lock(mutex_);
        // With 0 expected the condition holds at once and nothing is waited for. After a timeout
        // fewer requests than expected come back, and the caller's check of the size fails.
        recorded_.wait_for(lock, kClientTimeout, [&] { return seen_.size() >= expected; });
        // Leaves an empty list behind, so the next case of a table does not see the requests of
        // this one.
        return std::exchange(seen_, {});
    }

private:
    bool release_;
    std::mutex mutex_;
    std::condition_variable recorded_;
    std::vector<SeenRequest> seen_;
};

struct RecordCase {
    const char* name;
    std::string request;
    std::string method;
    std::optional<std::string> localUri;
    std::optional<std::string> query;
    long long contentLength;
    std::vector<std::pair<std::string, std::string>> headers;
};

TEST(LibHttp, DeliversTheRequestRecord) {
    // Two rows traced: in "/plant/../x/%2E%2E/y" the first ".." removes "plant" and the encoded
    // one removes "x", which leaves "/y". In "/plant%2Fline%201/t%41+x" the escapes become "/", a
    // blank and "A", while "+" stays a plus sign.
    const std::vector<RecordCase> cases = {
        {"plain GET",
         "GET /plant/temp HTTP/1.1\r\nHost: h\r\n\r\n",
         "GET",
         "/plant/temp",
         std::nullopt,
         -1,
         {{"Host", "h"}}},
        {"percent-decoded path",
         "GET /plant%2Fline%201/t%41+x HTTP/1.1\r\nHost: h\r\n\r\n",
         "GET",
         "/plant/line 1/tA+x",
         std::nullopt,
         -1,
         {{"Host", "h"}}},
        {"runs of slashes collapsed, also encoded ones",
         "HEAD //plant///line1%2F%2Ftemp HTTP/1.1\r\nHost: h\r\n\r\n",
         "HEAD",
         "/plant/line1/temp",
         std::nullopt,
         -1,
         {{"Host", "h"}}},
        {"dot-dot segments removed",
         "GET /plant/../x/%2E%2E/y HTTP/1.1\r\nHost: h\r\n\r\n",
         "GET",
         "/y",
         std::nullopt,
         -1,
         {{"Host", "h"}}},
        {"raw query after the first '?'",
         "GET /.batch-read?_=a%2Fb+c&d?e HTTP/1.1\r\nHost: h\r\n\r\n",
         "GET",
         "/.batch-read",
         "_=a%2Fb+c&d?e",
         -1,
         {{"Host", "h"}}},
        {"empty query",
         "GET /plant/temp? HTTP/1.1\r\nHost: h\r\n\r\n",
         "GET",
         "/plant/temp",
         "",
         -1,
         {{"Host", "h"}}},
        {"any token is a method",
         "get /plant/temp HTTP/1.1\r\nHost: h\r\n\r\n",
         "get",
         "/plant/temp",
         std::nullopt,
         -1,
         {{"Host", "h"}}},
        {"absolute-form target: no local path",
         "GET https://h/plant/temp?x HTTP/1.1\r\nHost: h\r\n\r\n",
         "GET",
         std::nullopt,
         "x",
         -1,
         {{"Host", "h"}}},
        {"HTTP/1.0 without Host; single dot segments and a final slash",
         "GET /./plant/./temp/. HTTP/1.0\r\n\r\n",
         "GET",
         "/plant/temp/",
         std::nullopt,
         -1,
         {}},
        {"content length",
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
         "POST",
         "/p",
         std::nullopt,
         5,
         {{"Host", "h"}, {"Content-Length", "5"}}},
        {"chunked: no length",
         "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "POST",
         "/p",
         std::nullopt,
         -1,
         {{"Host", "h"}, {"Transfer-Encoding", "chunked"}}},
        {"headers in order, duplicates and letter case kept, tab inside a value, outer blanks "
         "trimmed",
         "DELETE /p HTTP/1.1\r\nAuthorization: Bearer a\r\nX-Value:  two \t words \r\n"
         "authorization: Bearer b\r\nAuthorization:\r\nHost: h\r\n\r\n",
         "DELETE",
         "/p",
         std::nullopt,
         -1,
         {{"Authorization", "Bearer a"},
          {"X-Value", "two \t words"},
          {"authorization", "Bearer b"},
          {"Authorization", ""},
          {"Host", "h"}}},
    };
    RecordingHandler recorder;
    TestServer server(recorder.handler());
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An HTTP/1.0 request's answer says that the connection closes.
        EXPECT_THAT(TlsClient::exchange(server.port(), c.request),
                    ::testing::AnyOf(
                        kOk, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"));
        const std::vector<SeenRequest> seen = recorder.take(1);
        // ASSERT, because the lines below index the first element.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, c.method);
        EXPECT_EQ(seen[0].localUri, c.localUri);
        EXPECT_EQ(seen[0].query, c.query);
        EXPECT_EQ(seen[0].contentLength, c.contentLength);
        EXPECT_EQ(seen[0].headers, c.headers);
    }
}

// chunked("hello", 3) gives "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", and an empty body gives the final
// chunk alone. chunkSize must be above zero, or the loop would not advance.
std::string chunked(const std::string& body, size_t chunkSize) {
    static const char* const digits = "0123456789abcdef";
    std::string encoded;
    for (size_t at = 0; at < body.size(); at += chunkSize) {
        const std::string chunk = body.substr(at, chunkSize);
        std::string size;
        // The digits come out lowest first and are put in front: 3000 leaves the remainders 8, 11
        // and 11, so the size is written "bb8".
        for (size_t n = chunk.size(); n > 0; n /= 16) {
            size.insert(size.begin(), digits[n % 16]);
        }
        encoded += size + "\r\n" + chunk + "\r\n";
    }
    return encoded + "0\r\n\r\n";
}

// The letters repeat every 26 bytes, so a piece that is lost or out of place shows unless it is
// off by a multiple of 26. Index 27 holds 'b'.
std::string bodyOf(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>('a' + i % 26);
    }
    return body;
}

TEST(LibHttp, ReadsBodiesToTheirEnd) {
    const std::string large = bodyOf(100000);
    struct Case {
        const char* name;
        std::string request;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"with Content-Length",
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world", "hello world"},
        {"larger than the kit's buffers",
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + large, large},
        {"without length or body", "POST /p HTTP/1.1\r\nHost: h\r\n\r\n", ""},
        {"chunked",
         "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(large, 3000),
         large},
        {"chunked with extensions",
         "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;name=value;flag\r\nhello\r\n1 ; x=\"y\"\r\n!\r\n0\r\n\r\n",
         "hello!"},
        {"chunked, empty",
         "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ""},
    };
    // Taken in place, kept and freed.
    for (const bool release : {false, true}) {
        RecordingHandler recorder(release);
        TestServer server(recorder.handler());
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (release ? ", freed" : ""));
            EXPECT_EQ(TlsClient::exchange(server.port(), c.request), kOk);
            const std::vector<SeenRequest> seen = recorder.take(1);
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].body, c.body);
        }
    }
}

// Bodies are read whole before the handler runs, so their faults never reach it.
TEST(LibHttp, EndsBrokenBodies) {
    struct Case {
        const char* name;
        std::string request;
        // The start of the kit's own answer; empty when the client breaks off and gets none.
        std::string answer;
    };
    const std::string chunkedHead =
        "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string largeHead = "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 200000\r\n\r\n";
    const std::vector<Case> cases = {
        {"chunk size that is not hexadecimal", chunkedHead + "zz\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.1 400 "},
        {"chunk not followed by its line end", chunkedHead + "2\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 400 "},
        // Refused as soon as the size is read, without waiting for the data.
        {"chunk larger than the body limit", chunkedHead + "4000001\r\n", "HTTP/1.1 413 "},
        {"chunks that add up beyond the body limit",
         chunkedHead + "3ffffff\r\n" + std::string(0x3ffffff, 'x') + "\r\n2\r\n", "HTTP/1.1 413 "},
        {"client breaks off before Content-Length is reached",
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 20\r\n\r\n0123456789", ""},
        {"client breaks off inside a chunk", chunkedHead + "10\r\nab", ""},
        {"client breaks off inside a large body", largeHead + bodyOf(100000), ""},
    };
    RecordingHandler recorder;
    TestServer server(recorder.handler());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsClient client(server.port());
        client.send(c.request);
        if (c.answer.empty()) {
            client.breakOff();
            client.readAll();
        } else {
            const std::string reply = client.readAll();
            EXPECT_THAT(reply, ::testing::StartsWith(c.answer));
            EXPECT_THAT(reply, HasSubstr("\r\nConnection: close\r\n"));
        }
        EXPECT_TRUE(recorder.take(0).empty());
    }
}

// A chunk-size line or a trailer field that never ends is refused at its limit, and what the kit
// holds for the connection meanwhile stays within its bound.
TEST(LibHttp, RefusesEndlessChunkLinesAndTrailersAtTheirLimit) {
    struct Case {
        const char* name;
        std::string start;
        char filler;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"chunk extension", "1;", 'e', "400"},
        {"chunk size", "", '0', "400"},
        {"trailer field", "0\r\nX-Pad: ", 'p', "431"},
    };
    RecordingHandler recorder;
    TestServer server(recorder.handler());
    const std::string piece(4096, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsClient client(server.port());
        client.send("POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + c.start);
        std::size_t most = 0;
        for (int i = 0; i < 64 && client.send(std::string(piece.size(), c.filler)); ++i) {
            most = std::max(most, server.kit().heldBytes().held());
        }
        const std::string reply = client.readAll();
        EXPECT_THAT(reply, ::testing::StartsWith(std::string("HTTP/1.1 ") + c.status + " "));
        EXPECT_THAT(reply, HasSubstr("\r\nConnection: close\r\n"));
        EXPECT_LE(most, libhttp::Session::kBufferLimit + libhttp::Session::kPrefetchLimit);
    }
    EXPECT_TRUE(recorder.take(0).empty());
}

TEST(LibHttp, RefusesMalformedHeadsItself) {
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    // Ends without the blank line, so that each row can add its own header lines and finish the
    // head itself.
    const std::string post = "POST /p HTTP/1.1\r\nHost: h\r\n";
    // Two Content-Length lines are refused even when they agree, and Content-Length with
    // Transfer-Encoding is refused in both orders, since either line may be the one met second.
    // The X-Big value of 17000 bytes alone passes 16 KiB, which is 16384.
    const std::vector<Case> cases = {
        {"request line without version", "GET /p\r\nHost: h\r\n\r\n", "400"},
        {"request line with two blanks", "GET  /p HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
        {"HTTP/2 request line", "GET /p HTTP/2.0\r\nHost: h\r\n\r\n", "400"},
        {"header line without colon", "GET /p HTTP/1.1\r\nHost: h\r\nX-Broken\r\n\r\n", "400"},
        {"Content-Length with a sign", post + "Content-Length: +14\r\n\r\n", "400"},
        {"Content-Length as a list", post + "Content-Length: 14, 14\r\n\r\n", "400"},
        {"Content-Length with trailing text", post + "Content-Length: 14 x\r\n\r\n", "400"},
        {"two Content-Length lines", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
         "400"},
        {"Content-Length and then Transfer-Encoding",
         post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
        {"Transfer-Encoding and then Content-Length",
         post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", "400"},
        {"transfer coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\n", "501"},
        {"HTTP/1.1 without Host", "GET /p HTTP/1.1\r\nX-A: b\r\n\r\n", "400"},
        {"two Host lines", "GET /p HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", "400"},
        {"encoded NUL in the path", "GET /setpoint%00junk HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
        {"head larger than 16 KiB",
         "GET /p HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(17000, 'x') + "\r\n\r\n", "431"},
    };
    RecordingHandler recorder;
    TestServer server(recorder.handler());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(TlsClient::exchange(server.port(), c.request),
                    ::testing::StartsWith(std::string("HTTP/1.1 ") + c.status + " "));
    }
    EXPECT_TRUE(recorder.take(0).empty());
}

TEST(LibHttp, AnswersAnExpectedContinueWhenTheBodyIsRead) {
    RecordingHandler recorder;
    TestServer server(recorder.handler());
    // The client sends the body without waiting for the interim answer, so both answers arrive one
    // after the other and exchange() returns them joined.
    EXPECT_EQ(TlsClient::exchange(server.port(), "POST /p HTTP/1.1\r\nHost: h\r\nExpect: "
                                                 "100-continue\r\nContent-Length: 2\r\n\r\nok"),
              "HTTP/1.1 100 Continue\r\n\r\n" + kOk);
    // at() throws when no request was recorded, which fails the test instead of reading past the
    // end of an empty vector.
    EXPECT_EQ(recorder.take(1).at(0).body, "ok");
}

// The deadline's timer and the cancelled TLS read on a real connection; which deadline applies
// where is the socketless suite's (SessionTest.cpp).
TEST(LibHttp, AnswersClientsThatStallWithTimeout) {
    RecordingHandler recorder;
    Limits limits = keptConnections();
    // Long enough for a handshake under emulation on a busy machine, which the first head's
    // deadline includes.
    limits.headTimeout = std::chrono::seconds(3);
    TestServer server(recorder.handler(), limits);
    TlsClient halfHead(server.port());
    halfHead.send("GET /p HTTP/1.1\r\nHost: h\r\n");
    EXPECT_THAT(halfHead.readAll(), ::testing::StartsWith("HTTP/1.1 408 "));
    EXPECT_EQ(recorder.take(0).size(), 0u) << "only a complete request reaches the handler";
}

// The handler's answers go out as the kit frames them, byte for byte, with "Connection: close"
// after the first line when the connection closes after them; a handler that makes none has the
// connection closed without an answer.
TEST(LibHttp, FramesTheAnswersByteForByteAndSaysWhenItCloses) {
    const std::string large = bodyOf(300000);
    struct Case {
        korvane::libhttp::Answer answer; // no status: none is made
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {{.status = "404 Not Found", .body = "unknown endpoint"},
         "HTTP/1.1 404 Not Found\r\nContent-Length: 16\r\n\r\nunknown endpoint"},
        {{.status = "204 No Content", .contentLength = false}, "HTTP/1.1 204 No Content\r\n\r\n"},
        {{.status = "200 OK",
          .headers = "Cache-Control: no-cache",
          .moreHeaders = "Vary: Origin\r\nX-Two: 2",
          .contentType = "text/plain",
          .lastHeaders = "X-Last: 3",
          .body = "abc",
          .omitBody = true},
         "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nVary: Origin\r\nX-Two: 2\r\n"
         "Content-Length: 3\r\nContent-Type: text/plain\r\nX-Last: 3\r\n\r\n"},
        {{.status = "200 OK", .body = large},
         "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + large},
        {{}, ""},
    };
    std::atomic<const Case*> current = nullptr;
    std::atomic<std::size_t> written = 0;
    const Handler handler = [&](korvane::libhttp::Request& request) {
        const Case& c = *current;
        written = c.answer.status.empty() ? 0 : request.answer(c.answer);
        return 1;
    };
    Limits closing;
    Limits briefly;
    briefly.keepAliveTimeout = std::chrono::milliseconds(200);
    for (const Limits& limits : {briefly, closing}) {
        const bool closes = limits.keepAliveTimeout.count() == 0;
        SCOPED_TRACE(closes ? "closing after every answer" : "keeping connections");
        TestServer server(handler, limits);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.bytes.substr(0, 30));
            current = &c;
            std::string expected = c.bytes;
            if (closes && expected.find("\r\n") != std::string::npos) {
                expected.insert(expected.find("\r\n") + 2, "Connection: close\r\n");
            }
            TlsClient client(server.port());
            client.send("GET /p HTTP/1.1\r\nHost: h\r\n\r\n");
            // Without framing the answer ends when the kept connection's idle time is over.
            EXPECT_EQ(client.readResponse(), expected);
            EXPECT_EQ(written, c.bytes.size());
        }
    }
}

std::string requestWithHeaders(int count) {
    std::string request = "GET /p HTTP/1.1\r\nHost: h\r\n";
    // Starts at 1 because Host is already the first header: a count of 3 gives Host, X-1 and X-2.
    for (int i = 1; i < count; ++i) {
        request += "X-" + std::to_string(i) + ": v\r\n";
    }
    return request + "\r\n";
}

TEST(LibHttp, RefusesRequestsWhoseHeadersMightNotAllFit) {
    RecordingHandler recorder;
    TestServer server(recorder.handler());

    // 63 headers is the largest number accepted and must arrive complete; 64, the first count
    // tried below, is already refused.
    EXPECT_EQ(TlsClient::exchange(server.port(), requestWithHeaders(63)), kOk);
    const std::vector<SeenRequest> seen = recorder.take(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers.size(), 63u);

    for (int count : {64, 65, 200}) {
        SCOPED_TRACE(count);
        EXPECT_THAT(TlsClient::exchange(server.port(), requestWithHeaders(count)),
                    ::testing::StartsWith("HTTP/1.1 431 "));
    }
    EXPECT_TRUE(recorder.take(0).empty());
}

TEST(LibHttp, KeepsServingAfterMisbehavingClients) {
    TestServer server(answerOk);
    {
        // Plain text where a TLS handshake is expected; the connection ends before there is any
        // request.
        TcpConnection garbage(server.port());
        garbage.send("GET / HTTP/1.1\r\nHost: not TLS at all\r\n\r\n");
        garbage.readAll();
    }
    {
        TlsClient huge(server.port());
        // 4 << 20 is 4 MiB of a single header value without an end, far beyond the 16 KiB that a
        // head may take.
        huge.send("GET /p HTTP/1.1\r\nX-Big: " + std::string(4 << 20, 'x'));
        huge.readAll();
    }
    {
        TlsClient notHttp(server.port());
        // The length is given because the text begins with a NUL: four control bytes and two line
        // ends make 8.
        notHttp.send(std::string("\0\1\2\3\r\n\r\n", 8));
        notHttp.readAll();
    }
    EXPECT_EQ(TlsClient::exchange(server.port(), "GET /p HTTP/1.1\r\nHost: h\r\n\r\n"), kOk);
    EXPECT_FALSE(server.log().empty()) << "the failed handshake is reported";
}

TEST(LibHttp, StopsWhileClientsHangAndLeavesNoThreadsOrDescriptors) {
    // The first server and client in a process set up handles that stay for the process's life
    // (four under Wine); they are made before the counts are taken.
    {
        TestServer first(answerOk);
        EXPECT_EQ(TlsClient::exchange(first.port(), "GET /p HTTP/1.1\r\nHost: h\r\n\r\n"), kOk);
    }
    // Counted while no server is alive, so whatever is above these numbers at the end was left by
    // the second server.
    const size_t threadsBefore = korvane::test::threadCount();
    const size_t descriptorsBefore = korvane::test::openDescriptorCount();
    {
        TestServer server(answerOk);
        // The clients hang at different stages: before the handshake, inside it, after it without
        // a request, inside a head and inside a body. The garbage begins with the bytes of a TLS
        // handshake record, so it is not turned away at the first byte.
        TcpConnection silent(server.port());
        TcpConnection garbage(server.port());
        garbage.send("\x16\x03\x01 garbage that never completes a handshake");
        TlsClient idle(server.port());
        TlsClient halfRequest(server.port());
        halfRequest.send("GET /p HTTP/1.1\r\nHost: h\r\n");
        TlsClient halfBody(server.port());
        halfBody.send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc");
        EXPECT_EQ(TlsClient::exchange(server.port(), "GET /p HTTP/1.1\r\nHost: h\r\n\r\n"), kOk);

        // The clients stay connected until after the stop: a stop that waited for them would
        // never return, and the test runner's timeout would report it.
        server.stop();
    }
    // Compared after the block because the clients live in this process too, and their open
    // sockets would be counted.
    EXPECT_EQ(korvane::test::threadCount(), threadsBefore);
    EXPECT_EQ(korvane::test::openDescriptorCount(), descriptorsBefore);
}

// Answers each request with its path and body, so that a test sees which request an answer is for.
int echo(korvane::libhttp::Request& request) {
    const std::string text = std::string(request.path().value_or("")).append(request.body().bytes);
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    answerText(request, answer);
    return 1;
}

// The extra line goes directly behind the status line, where the kit inserts it into an answer
// after which it closes. echoed("/bhello") states a length of 7: 2 for the path and 5 for the
// body.
std::string echoed(const std::string& text, bool closes = false) {
    return "HTTP/1.1 200 OK\r\n" + std::string(closes ? "Connection: close\r\n" : "") +
           "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

// Answers "/large" with a body of `size` bytes, for a client that takes it slowly or not at all,
// and every other request as echo does.
Handler largeOrEcho(size_t size) {
    const auto large = std::make_shared<const std::string>(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + bodyOf(size));
    return [large](korvane::libhttp::Request& request) {
        if (std::string(*request.path()) == "/large") {
            answerText(request, *large);
            return 1;
        }
        return echo(request);
    };
}

// Holds each request for "/block" inside the request callback until release(), so that a test
// can fill the callback slots; answers every other request 200 at once.
class SlotBlocker {
public:
    Handler handler() {
        return [this](korvane::libhttp::Request& request) {
            if (std::string(*request.path()) == "/block") {
                std::unique_lock lock(mutex_);
                ++inside_;
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_; });
            }
            return answerOk(request);
        };
    }
    // Takes every callback slot: one client per slot, each with a request that is held.
    static std::vector<std::unique_ptr<TlsClient>> fillSlots(int port) {
        std::vector<std::unique_ptr<TlsClient>> clients;
        for (int i = 0; i < httplib_context::kCallbackSlots; ++i) {
            clients.push_back(std::make_unique<TlsClient>(port));
            clients.back()->send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
        }
        return clients;
    }
    // Whether `count` requests are held, waiting a minute at most.
    bool waitUntilInside(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return inside_ == count; });
    }
    int inside() {
        std::lock_guard lock(mutex_);
        return inside_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    // Lets the held callbacks go when a test ends early, before its server stops and waits for
    // them; declared after the server.
    struct ReleaseAtExit {
        SlotBlocker& blocker;
        ~ReleaseAtExit() { blocker.release(); }
    };

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;
    bool released_ = false;
};

// Stopping takes no new connection, answers a request waiting for a slot 503, lets the requests
// being worked on end with their answers (saying the connection closes), closes every other
// connection, and only then stops the threads.
TEST(LibHttp, StopsInOneOrderAnsweringOrClosingEveryConnection) {
    SlotBlocker blocker;
    const Handler blocking = blocker.handler();
    Limits limits = keptConnections();
    limits.slotTimeout = std::chrono::minutes(10);
    limits.stopTimeout = std::chrono::minutes(10);  // the callbacks end when the test says
    limits.linger = std::chrono::milliseconds(100); // the clients send no close_notify
    // Nothing may end on its own deadline while 55 handshakes are made on a slow machine.
    limits.keepAliveTimeout = limits.headTimeout = limits.bodyIdleTimeout =
        std::chrono::minutes(10);
    TestServer server(blocking, limits);
    const SlotBlocker::ReleaseAtExit release{blocker};
    httplib_context& kit = server.kit();
    TlsClient kept(server.port());
    kept.send("GET /p HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(kept.readResponse(), kOk);
    const std::vector<std::unique_ptr<TlsClient>> working = SlotBlocker::fillSlots(server.port());
    ASSERT_TRUE(blocker.waitUntilInside(httplib_context::kCallbackSlots)) << blocker.inside();
    TlsClient queued(server.port());
    queued.send("GET /queued HTTP/1.1\r\nHost: h\r\n\r\n");
    TcpConnection handshaking(server.port());
    TlsClient halfHead(server.port());
    halfHead.send("GET /p HTTP/1.1\r\nHost: h\r\n");
    TlsClient halfBody(server.port());
    halfBody.send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc");
    const auto eventually = [](const std::function<bool()>& condition) {
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
             std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
            if (condition()) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(eventually([&] { return kit.waitingForSlot() == 1; }));
    ASSERT_TRUE(eventually([&] { return kit.connections() == 55; }));

    std::thread stopping([&] { server.stop(); });
    ASSERT_TRUE(eventually([&] { return kit.connections() == 50; }))
        << "all but those being worked on are answered or closed first";
    EXPECT_THAT(queued.readAll(), ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_EQ(kept.readAll(), "");
    EXPECT_EQ(handshaking.readAll(), "");
    EXPECT_EQ(halfHead.readAll(), "");
    EXPECT_EQ(halfBody.readAll(), "");
    EXPECT_THROW(TlsClient late(server.port()), std::runtime_error) << "nothing new is taken";
    blocker.release();
    for (const std::unique_ptr<TlsClient>& client : working) {
        EXPECT_EQ(client->readAll(),
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    }
    stopping.join();
}

TEST(LibHttp, KeepsConnectionsAndAnswersPipelinedRequestsInOrder) {
    TestServer server(echo);
    TlsClient client(server.port());
    // Sent at once; the empty lines before a request line are ignored.
    client.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
                "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello\r\n"
                "\r\nPOST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                "3\r\nabc\r\n0\r\n\r\n"
                "HEAD /d HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.readResponse(), echoed("/a"));
    EXPECT_EQ(client.readResponse(), echoed("/bhello"));
    EXPECT_EQ(client.readResponse(), echoed("/cabc"));
    // echo() sends a body for HEAD as for any other method, and the kit passes the bytes on as
    // written.
    EXPECT_EQ(client.readResponse(), echoed("/d"));
    // The connection is still there for one more, sent after the answers.
    client.send("GET /e HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.readResponse(), echoed("/e"));
}

TEST(LibHttp, ClosesWhenAskedOrWhenItMustAndSaysSo) {
    struct Case {
        const char* name;
        std::string request;
        std::string answer; // the last answer before the connection closes
    };
    const std::string get = "GET /p HTTP/1.1\r\nHost: h\r\n";
    // In the row with four GETs the third answer says that the connection closes and the fourth
    // request gets none. In the last row the GET behind the faulty head is not answered either.
    const std::vector<Case> cases = {
        {"Connection: close", get + "Connection: close\r\n\r\n", echoed("/p", true)},
        {"close among other options", get + "Connection: TE,  Close\r\n\r\n", echoed("/p", true)},
        {"HTTP/1.0", "GET /p HTTP/1.0\r\n\r\n", echoed("/p", true)},
        {"HTTP/1.0 asking to keep", "GET /p HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         echoed("/p", true)},
        {"HTTP/1.0 with a transfer coding",
         "POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         echoed("/pok", true)},
        {"the third request, the last one a connection carries",
         get + "\r\n" + get + "\r\n" + get + "\r\n" + get + "\r\n", echoed("/p", true)},
        {"the kit's own error answer", "GET /p HTTP/1.1\r\n\r\n" + get + "\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Length: 19\r\nContent-Type: "
         "text/plain;charset=utf-8\r\nConnection: close\r\n\r\nmissing Host header"},
    };
    Limits limits = keptConnections();
    limits.maxRequests = 3;
    TestServer server(echo, limits);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsClient client(server.port());
        client.send(c.request);
        std::string answer;
        // readResponse() gives an empty string once the connection has ended, so the loop keeps
        // the last real answer. A connection kept by mistake would end too, after its idle time,
        // but its answer would lack "Connection: close".
        for (std::string next; !(next = client.readResponse()).empty();) {
            answer = next;
        }
        EXPECT_EQ(answer, c.answer);
    }
}

TEST(LibHttp, ClosesAKeptConnectionThatStaysIdle) {
    Limits limits;
    limits.keepAliveTimeout = std::chrono::milliseconds(100);
    TestServer server(echo, limits);
    TlsClient client(server.port());
    client.send("GET /p HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.readResponse(), echoed("/p"));
    // Differs from a head that has begun and then stalls, which is answered with 408.
    EXPECT_EQ(client.readAll(), "") << "closed without a word once idle";
}

// A request whose body is still on its way, and every request on a connection that has not
// shown a valid token, is first shown to the check handler: refused there, its body is never
// read, not even as the next request. The check handler here refuses "/refused" and marks the
// connection for any other request.
TEST(LibHttp, ChecksRequestsOnTheirHeadBeforeTheirBodyTravels) {
    const std::string refusal = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
    std::atomic<int> checks = 0;
    std::atomic<int> headOnly = 0; // checks made only because the connection was not marked
    std::atomic<size_t> mostHeld = 0;
    std::atomic<httplib_context*> kit = nullptr;
    const Handler check = [&](korvane::libhttp::Request& request) {
        ++checks;
        // No body is held for the request: the bound of bodies and answers holds nothing for
        // this one client.
        mostHeld = std::max(mostHeld.load(), kit.load()->heldBytes().held());
        EXPECT_EQ(request.body().state, korvane::libhttp::RequestBody::State::pending);
        if (std::string(*request.path()) != "/refused") {
            headOnly += request.grant();
            return 0;
        }
        answerText(request, refusal);
        return 1;
    };
    TestServer server(echo, keptConnections(), check);
    kit = &server.kit();
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string large = bodyOf(200000);
    struct Case {
        const char* name;
        std::string request;
        std::string answers; // all of them, until the kit closes
        int checks;
        int headOnly;
    };
    const std::vector<Case> cases = {
        {"refused, waiting for 100 Continue but sending anyway",
         "POST /refused HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: " +
             std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
         "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 1, 0},
        {"refused, larger than what is read before the check",
         "POST /refused HTTP/1.1\r\nHost: h\r\nContent-Length: 200000\r\n\r\n" + large,
         "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 1, 0},
        {"refused, small, on a connection that has shown no token",
         "POST /refused HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(smuggled.size()) +
             "\r\n\r\n" + smuggled,
         "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 1, 0},
        {"refused without a body: the connection stays",
         "GET /refused HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\n"
         "Connection: close\r\n\r\n",
         refusal + echoed("/next", true), 2, 1},
        {"accepted, after 100 Continue",
         "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
         "Connection: close\r\n\r\nok",
         "HTTP/1.1 100 Continue\r\n\r\n" + echoed("/pok", true), 1, 0},
        {"accepted, large, then nothing more checked once the connection is marked",
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 200000\r\n\r\n" + large +
             "GET /next HTTP/1.1\r\nHost: h\r\n\r\n"
             "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
         echoed("/p" + large) + echoed("/next") + echoed("/pok", true), 1, 0},
        {"small, judged on its head, read once the connection is marked",
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok"
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
         echoed("/pok") + echoed("/pok", true), 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        checks = 0;
        headOnly = 0;
        mostHeld = 0;
        TlsClient client(server.port());
        client.send(c.request);
        EXPECT_EQ(client.readAll(), c.answers);
        EXPECT_EQ(checks, c.checks);
        EXPECT_EQ(headOnly, c.headOnly);
        EXPECT_EQ(mostHeld, 0U);
    }
}

// The read buffers and TLS state of connections not marked draw on a share of their own:
// with it full, a new client is refused 503, and a client that has shown one is still served.
TEST(LibHttp, KeepsWhatConnectionsWithoutATokenHoldApart) {
    const Handler check = [](korvane::libhttp::Request& request) {
        if (request.path() == "/token") {
            return request.grant() ? 0 : 1;
        }
        const std::string refusal = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
        answerText(request, refusal);
        return 1;
    };
    // The TLS state of two connections, and the reads of one head (4 KiB at a time), not two.
    constexpr std::size_t kTls = korvane::libhttp::Session::kTlsState;
    Limits limits = keptConnections();
    limits.unprovenBytes = 2 * kTls + 6000;
    TestServer server(echo, limits, check);
    // Whether the bound comes to hold `unproven` bytes (or, `atLeast`, that many or more).
    const auto settled = [&](size_t unproven, bool atLeast = false) {
        for (const auto end = std::chrono::steady_clock::now() + kClientTimeout;
             std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
            const size_t held = server.kit().unprovenBytes().held();
            if (held == unproven || (atLeast && held > unproven)) {
                return true;
            }
        }
        return false;
    };
    TlsClient proven(server.port());
    proven.send("GET /token HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(proven.readResponse(), echoed("/token"));
    ASSERT_TRUE(settled(0)) << "its buffer moved to the main bound";

    TlsClient holding(server.port());
    holding.send("GET /never-ending HTTP/1.1\r\nX-Pad: ");
    // Its TLS state and its head's reads, however they came.
    ASSERT_TRUE(settled(kTls + 4096, true));
    EXPECT_THAT(TlsClient::exchange(server.port(), "GET /token HTTP/1.1\r\nHost: h\r\n\r\n"),
                ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    proven.send("GET /again HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(proven.readAll(), echoed("/again", true));
    EXPECT_LE(server.kit().unprovenBytes().held(), limits.unprovenBytes);
}

// Slow clients hold the I/O side and memory, never a worker: with more of them than there are
// workers, another client is still answered.
TEST(LibHttp, ServesOthersWhileClientsReadOrSendSlowly) {
    const Handler handler = largeOrEcho(4000000);
    const Handler accept = [](korvane::libhttp::Request&) { return 0; };
    TestServer server(handler, keptConnections(), accept);
    std::vector<std::unique_ptr<TlsClient>> slow;
    for (int i = 0; i < 60; ++i) {
        slow.push_back(std::make_unique<TlsClient>(server.port()));
        slow.back()->send("GET /large HTTP/1.1\r\nHost: h\r\n\r\n");
        slow.push_back(std::make_unique<TlsClient>(server.port()));
        slow.back()->send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 50000000\r\n\r\n" +
                          bodyOf(100000));
    }
    EXPECT_EQ(TlsClient::exchange(server.port(), "GET /good HTTP/1.1\r\nHost: h\r\n\r\n"),
              echoed("/good"));
}

// The figures a report takes, through the kit's interface over real connections: connections by
// what they wait for (a handshake that never comes, a head that never ends, a client that takes
// none of its answer, a kept connection), with deadlines that do not pass meanwhile, and the
// answered request's duration. Drops by cause and the durations of requests that end otherwise
// are the socketless suite's (SessionTest.cpp).
TEST(LibHttp, ReportsItsConnectionsByStateAndTheRequestsDurations) {
    const Handler handler = largeOrEcho(8000000);
    Limits patient = keptConnections();
    patient.keepAliveTimeout = patient.headTimeout = patient.sendIdleTimeout =
        std::chrono::minutes(2);
    const auto stats = [](TestServer& server) {
        korvane::libhttp::Stats figures{};
        server.kit().stats(figures);
        return figures;
    };
    // Waits for the figures to show what is expected, for a generous time.
    const auto await = [&](TestServer& server,
                           const std::function<bool(const korvane::libhttp::Stats&)>& shown) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!shown(stats(server)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return shown(stats(server));
    };

    TestServer server(handler, patient);
    TlsClient kept(server.port());
    kept.send("GET /p HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(kept.readResponse(), echoed("/p"));
    EXPECT_TRUE(await(server, [](const korvane::libhttp::Stats& s) { return s.open_idle == 1; }));
    TlsClient halfHead(server.port());
    halfHead.send("GET /p HTTP/1.1\r\nHost: h\r\n");
    TlsClient slow(server.port());
    slow.send("GET /large HTTP/1.1\r\nHost: h\r\n\r\n");
    const TcpConnection silent(server.port());
    EXPECT_TRUE(await(server,
                      [](const korvane::libhttp::Stats& s) {
                          return s.open_handshaking == 1 && s.open_reading == 1 &&
                                 s.open_waiting == 1 && s.open_idle == 1;
                      }))
        << "handshaking " << stats(server).open_handshaking << ", reading "
        << stats(server).open_reading << ", waiting " << stats(server).open_waiting << ", idle "
        << stats(server).open_idle;
    const korvane::libhttp::Stats figures = stats(server);
    EXPECT_EQ(figures.accepted, 4u);
    EXPECT_EQ(figures.closed, 0u);
    EXPECT_EQ(figures.duration_count, 1u);
}

// Callbacks that block hold at most 50 slots; the threads they hold are stood in for, so new
// connections are still taken and refused by the kit's own I/O, and the queued requests are
// answered once the slots free.
TEST(LibHttp, RunsAtMostFiftyCallbacksAndKeepsTheIoGoingWhileTheyBlock) {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    int mostInside = 0;
    bool released = false;
    const Handler blocking = [&](korvane::libhttp::Request& request) {
        if (std::string(*request.path()) == "/first") {
            return answerOk(request);
        }
        {
            std::unique_lock lock(mutex);
            mostInside = std::max(mostInside, ++inside);
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            --inside;
        }
        return answerOk(request);
    };
    Limits limits = keptConnections();
    limits.slotTimeout = std::chrono::minutes(10); // the queued ones wait for the test
    TestServer server(blocking, limits);
    // The loops, one per core, take connections in turn; on Windows each starts a timer thread
    // with its first one, kept for the server's life. One request per core lets every loop start
    // it before the count is taken.
    for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i) {
        ASSERT_EQ(TlsClient::exchange(server.port(), "GET /first HTTP/1.1\r\nHost: h\r\n\r\n"),
                  kOk);
    }
    const size_t threadsBefore = korvane::test::threadCount();
    std::vector<std::unique_ptr<TlsClient>> clients;
    for (int i = 0; i < 60; ++i) {
        clients.push_back(std::make_unique<TlsClient>(server.port()));
        clients.back()->send("GET /p HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    bool full = false;
    {
        std::unique_lock lock(mutex);
        full = changed.wait_for(lock, std::chrono::minutes(1), [&] { return inside == 50; });
    }
    EXPECT_TRUE(full) << inside << " callbacks run";
    if (full) {
        EXPECT_THAT(TlsClient::exchange(server.port(), "GET /p\r\nHost: h\r\n\r\n"),
                    ::testing::StartsWith("HTTP/1.1 400 "));
    }
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    for (const std::unique_ptr<TlsClient>& client : clients) {
        EXPECT_EQ(client->readResponse(), kOk);
    }
    EXPECT_EQ(mostInside, 50);
    // The threads that stood in end once they have not been needed for a while. The wait only
    // bounds the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (korvane::test::threadCount() > threadsBefore &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LE(korvane::test::threadCount(), threadsBefore);
}

// While every slot is held by a callback that blocks, a request answered on its head (the check
// callback needs no slot) is answered at once, and a request that waits for a slot is answered 503
// with Retry-After once its deadline has passed. The deadline is short here, so a refusal that
// queued would come back 503 rather than 401.
TEST(LibHttp, AnswersOnTheHeadWithoutASlotAndEndsTheWaitForOne) {
    SlotBlocker blocker;
    const Handler blocking = blocker.handler();
    const Handler check = [](korvane::libhttp::Request& request) {
        if (std::string(*request.path()) != "/refused") {
            return request.grant() ? 0 : 1;
        }
        const std::string refusal = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
        answerText(request, refusal);
        return 1;
    };
    Limits limits = keptConnections();
    limits.slotTimeout = std::chrono::milliseconds(50);
    limits.keepAliveTimeout = std::chrono::minutes(10); // the marked client waits for 50 others
    TestServer server(blocking, limits, check);
    const SlotBlocker::ReleaseAtExit release{blocker};
    // Marked before the slots fill: its requests are checked on their head only while none is
    // free.
    TlsClient marked(server.port());
    marked.send("GET /p HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(marked.readResponse(), kOk);
    // Its body completes once the slots are full: judged on its head then, without one.
    TlsClient bodyLater(server.port());
    bodyLater.send("GET /p HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(bodyLater.readResponse(), kOk);
    bodyLater.send("POST /refused HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n");
    const std::vector<std::unique_ptr<TlsClient>> clients = SlotBlocker::fillSlots(server.port());
    const bool full = blocker.waitUntilInside(httplib_context::kCallbackSlots);
    EXPECT_TRUE(full) << blocker.inside() << " callbacks run";
    if (full) {
        EXPECT_EQ(TlsClient::exchange(server.port(), "GET /refused HTTP/1.1\r\nHost: h\r\n\r\n"),
                  "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
        marked.send("GET /refused HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(marked.readResponse(), "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
        bodyLater.send("ok");
        EXPECT_EQ(bodyLater.readResponse(),
                  "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
        const std::string busy =
            TlsClient::exchange(server.port(), "GET /waits HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_THAT(busy, ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
        EXPECT_THAT(busy, HasSubstr("\r\nRetry-After: 5\r\n"));
        EXPECT_THAT(busy, HasSubstr("\r\nConnection: close\r\n"));
    }
    blocker.release();
    for (const std::unique_ptr<TlsClient>& client : clients) {
        EXPECT_EQ(client->readResponse(), kOk);
    }
}

TEST(LibHttp, RefusesWhatWouldPassTheBoundOfHeldBytes) {
    const std::string large = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + bodyOf(200000);
    const Handler handler = [&](korvane::libhttp::Request& request) {
        if (std::string(*request.path()) == "/large") {
            EXPECT_EQ(answerText(request, large), 0u);
            return 1;
        }
        return echo(request);
    };
    const Handler accept = [](korvane::libhttp::Request&) { return 0; };
    Limits limits = keptConnections();
    limits.heldBytes = 180000; // read buffers count too
    TestServer server(handler, limits, accept);
    const std::string busy = "HTTP/1.1 503 Service Unavailable\r\n";
    EXPECT_THAT(TlsClient::exchange(server.port(), "GET /large HTTP/1.1\r\nHost: h\r\n\r\n"),
                ::testing::StartsWith(busy));
    const std::string body = bodyOf(200000);
    EXPECT_THAT(
        TlsClient::exchange(server.port(),
                            "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 200000\r\n\r\n" + body),
        ::testing::StartsWith(busy));
    // What was held is given back: a body and its echo that fit are taken.
    const bool echoedWhole =
        TlsClient::exchange(server.port(),
                            "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 70000\r\n\r\n" +
                                body.substr(0, 70000)) == echoed("/p" + body.substr(0, 70000));
    EXPECT_TRUE(echoedWhole);
}

// An answer made in the kit's own space goes out as the part of it named, with "Connection: close"
// when the connection closes; an error written instead of sending it replaces it; one that the
// bound has no room for is refused 503 before anything is sent.
TEST(LibHttp, SendsAnAnswerMadeInItsOwnSpace) {
    const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n";
    const std::string body = bodyOf(300000);
    const Handler handler = [&](korvane::libhttp::Request& request) {
        const std::string path(*request.path());
        // What the callback holds besides counts with the answer.
        if (path == "/holding" && !request.hold(150000)) {
            return 1;
        }
        const std::size_t room = 64;
        char* space = request.answerSpace(room);
        if (space == nullptr) {
            return 1;
        }
        // Grown twice, as a stream grows, the head put in front of the body at the end.
        space = request.answerSpace(room + body.size() / 2);
        space = space == nullptr ? nullptr : request.answerSpace(room + body.size());
        if (space == nullptr) {
            return 1;
        }
        std::copy(body.begin(), body.end(), space + room);
        if (path == "/failed") {
            const std::string error =
                "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
            answerText(request, error);
            return 1;
        }
        // Framed in the room in front of the body.
        EXPECT_EQ(request.answer({.status = "200 OK", .body = {space + room, body.size()}}),
                  kHead.size() + body.size());
        return 1;
    };
    Limits briefly;
    briefly.keepAliveTimeout = std::chrono::milliseconds(200);
    TestServer kept(handler, briefly);
    TlsClient client(kept.port());
    client.send("GET /p HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.readResponse(), kHead + body);
    client.send("GET /failed HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.readResponse(),
              "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    kept.stop();

    Limits closing;
    closing.heldBytes = 400000;
    TestServer server(handler, closing);
    EXPECT_EQ(TlsClient::exchange(server.port(), "GET /p HTTP/1.1\r\nHost: h\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nConnection: close\r\n" + kHead.substr(kHead.find("\r\n") + 2) +
                  body);
    EXPECT_THAT(TlsClient::exchange(server.port(), "GET /holding HTTP/1.1\r\nHost: h\r\n\r\n"),
                ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    // The bound passed once the answer has grown: nothing was sent, so the client learns why.
    closing.heldBytes = 200000;
    TestServer small(handler, closing);
    EXPECT_THAT(TlsClient::exchange(small.port(), "GET /p HTTP/1.1\r\nHost: h\r\n\r\n"),
                ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
}

// What one client's connections hold counts in its share, by the name its requests are given:
// a body beyond what is left of it is refused on its head, while another client is served.
TEST(LibHttp, KeepsEachClientWithinItsShareAndRefusesBeyondItOnTheHead) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const Handler handler = [&](korvane::libhttp::Request& request) {
        if (std::string(*request.path()) == "/hold") {
            entered.set_value();
            released.wait();
        }
        return answerOk(request);
    };
    const Handler name = [](korvane::libhttp::Request& request) {
        for (const korvane::libhttp::Header& header : request.headers()) {
            if (header.name == "X-Client") {
                request.setClient(header.value);
            }
        }
        return 0;
    };
    Limits limits = keptConnections();
    limits.clientShare = 300000;
    TestServer server(handler, limits, name);
    const auto post = [](const std::string& path, const std::string& client) {
        return "POST " + path + " HTTP/1.1\r\nHost: h\r\nX-Client: " + client +
               "\r\nContent-Length: 200000\r\n\r\n";
    };
    const std::string body = bodyOf(200000);

    TlsClient holding(server.port());
    holding.send(post("/hold", "a") + body);
    entered.get_future().wait();
    // Its head alone: the refusal does not wait for the body.
    const std::string refused = TlsClient::exchange(server.port(), post("/p", "a"));
    EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_THAT(refused, HasSubstr("\r\nRetry-After: 5\r\n"));
    EXPECT_EQ(TlsClient::exchange(server.port(), post("/p", "b") + body), kOk);
    release.set_value();
    EXPECT_EQ(holding.readResponse(), kOk);
    // What it held is given back.
    EXPECT_EQ(TlsClient::exchange(server.port(), post("/p", "a") + body), kOk);
}

// The PEM private key encrypted with a pass phrase.
std::string encrypted(const std::string& privateKeyPem) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())), &BIO_free);
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    char passphrase[] = "secret";
    PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(), passphrase, 6, nullptr,
                                  nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

TEST(LibHttp, FailsToStartWithTheReasonLogged) {
    TestServer running(answerOk);
    const TestCertificate& certificate = running.certificate();
    const TestCertificate other;
    const auto file = [&](const char* name, const std::string& contents) {
        return certificate.writeFile(name, contents).string();
    };
    struct Case {
        const char* name;
        int port;
        std::string certificateFile;
        const char* logged;
        std::string authorities = {};
    };
    const std::vector<Case> cases = {
        {"port in use", running.port(), certificate.path().string(), "bind"},
        {"certificate file missing", freeLoopbackPort(), "/nonexistent/server.pem",
         "cannot use the certificate file \"/nonexistent/server.pem\": cannot open it"},
        {"key does not match the certificate", freeLoopbackPort(),
         file("mismatched.pem", certificate.certificatePem() + other.privateKeyPem()),
         "\": its private key does not match the certificate"},
        {"the chain's certificate first", freeLoopbackPort(),
         file("swapped.pem",
              other.certificatePem() + certificate.certificatePem() + certificate.privateKeyPem()),
         "\": its private key does not match the certificate"},
        {"certificate without its key", freeLoopbackPort(),
         file("no-key.pem", certificate.certificatePem()), "\": it holds no private key"},
        {"key without its certificate", freeLoopbackPort(),
         file("no-certificate.pem", certificate.privateKeyPem()), "\": it holds no certificate"},
        {"encrypted key", freeLoopbackPort(),
         file("encrypted.pem",
              certificate.certificatePem() + encrypted(certificate.privateKeyPem())),
         "\": its private key is encrypted"},
        {"client authorities without a certificate", freeLoopbackPort(),
         certificate.path().string(), "cannot use the client certificate authorities \"",
         file("no-ca.pem", "not PEM\n")},
        {"client authorities missing", freeLoopbackPort(), certificate.path().string(),
         "cannot use the client certificate authorities \"/nonexistent/ca.pem\": cannot open it",
         "/nonexistent/ca.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer& probe = running; // reuses the running server's log callback
        const size_t logged = probe.log().size();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const auto context = probe.start(c.port, c.certificateFile, c.authorities);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(context, nullptr);
        EXPECT_GT(probe.log().size(), logged);
        EXPECT_THAT(probe.logText(), HasSubstr(c.logged));
        EXPECT_EQ(out + err, "") << "the kit prints nothing of its own";
    }
    EXPECT_EQ(TlsClient::exchange(running.port(), "GET /p HTTP/1.1\r\nHost: h\r\n\r\n"), kOk);
}

} // namespace
} // namespace korvane::test
