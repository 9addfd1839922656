/*
 * Checks how readBody collects a request body from a callable that fills a buffer and returns a
 * byte count: how much it asks for at a time, what it takes as the end and which error each
 * failure becomes. Well-behaved input comes from ScriptedBody, which serves a text in order and
 * logs the requested lengths; the other failures come from lambdas that each misbehave in one way.
 * Refusals of the request surface as HttpError with a status and message, while a callable that
 * overstates its count gives a std::logic_error.
 */
#include "http/BodyReader.hpp"
#include "http/HttpError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::plugins::webService::test {
namespace {

using testing::ElementsAre;

// Delivers a body in pieces of at most `piece` bytes, recording what each read asked for.
struct ScriptedBody {
    explicit ScriptedBody(std::string body = {}, std::size_t piece = 0)
        : body(std::move(body)), piece(piece) {}

    std::string body;
    // Zero means no cap: a read is then bounded only by the requested length and the bytes left.
    std::size_t piece;
    std::size_t position = 0;
    std::vector<std::size_t> requests;

    // Returns 0 once position has reached the end, which tells readBody that no more is coming.
    int operator()(char* buffer, std::size_t length) {
        requests.push_back(length);
        std::size_t count = std::min(length, body.size() - position);
        if (piece != 0) {
            count = std::min(count, piece);
        }
        std::memcpy(buffer, body.data() + position, count);
        position += count;
        return static_cast<int>(count);
    }
};

// The letters repeat every 23 bytes, which divides no power of two, so a block stored 4096 bytes
// off changes the text: 4096 % 23 is 2, and 'a' would stand where 'c' belongs.
std::string sample(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + i % 23);
    }
    return text;
}

// Takes the reader by reference so that the caller can inspect its requests afterwards. If nothing
// is thrown, the empty error returned makes the caller's comparisons fail too.
HttpError refusal(long long contentLength, ScriptedBody& reader) {
    try {
        readBody(contentLength, reader);
    } catch (const HttpError& error) {
        return error;
    }
    ADD_FAILURE() << "no HttpError";
    return HttpError("", "", "");
}

TEST(BodyReaderTest, AnnouncedLengthSizesTheFirstBufferUpTo64KiB) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> requests;
    };
    // An empty announced body causes no read at all. For 100000 bytes the second request is again
    // 65536 although only 34464 are left, and no third read follows because the announced length
    // has been reached.
    for (const Case& c :
         {Case{0, {}}, Case{10, {10}}, Case{65536, {65536}}, Case{100000, {65536, 65536}}}) {
        ScriptedBody reader{sample(c.size)};
        EXPECT_EQ(readBody(static_cast<long long>(c.size), reader), reader.body) << c.size;
        EXPECT_EQ(reader.requests, c.requests) << c.size;
    }
}

TEST(BodyReaderTest, UnannouncedLengthStartsAt4KiBAndDoubles) {
    ScriptedBody reader{sample(20000)};
    EXPECT_EQ(readBody(-1, reader), reader.body);
    // The buffer grows from 4096 to 32768 and each request asks for its free part. The fourth read
    // returns the last 3616 bytes, so the fifth asks for 32768 - 20000 = 12768 and gets 0, the
    // end.
    EXPECT_THAT(reader.requests, ElementsAre(4096, 4096, 8192, 16384, 12768));

    // Reads shorter than requested are not the end; only the 0 after the tenth piece is.
    ScriptedBody pieces{sample(10000), 1000};
    EXPECT_EQ(readBody(-1, pieces), pieces.body);
    ScriptedBody empty;
    EXPECT_EQ(readBody(-1, empty), "");
}

TEST(BodyReaderTest, BodyShorterThanAnnouncedIsRefused) {
    ScriptedBody reader{sample(10)};
    const HttpError error = refusal(20, reader);
    EXPECT_EQ(error.status, "400 Bad Request");
    EXPECT_EQ(error.message, "actual payload size does not match content length header field");
}

TEST(BodyReaderTest, ReadErrorIsRefused) {
    int calls = 0;
    // Fails after 100 good bytes, so a partly received body must be discarded rather than
    // returned.
    const auto failing = [&](char* buffer, std::size_t) {
        if (calls++ == 0) {
            std::memset(buffer, 'x', 100);
            return 100;
        }
        return -1;
    };
    try {
        readBody(1000, failing);
        ADD_FAILURE() << "no error";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.status, "400 Bad Request");
        EXPECT_EQ(error.message, "malformed or truncated payload");
    }
}

TEST(BodyReaderTest, ReaderReturningMoreThanAskedIsAnInternalError) {
    // Writes nothing and only claims one byte too many, so the test itself stays within the
    // buffer.
    const auto overreaching = [](char*, std::size_t length) {
        return static_cast<int>(length) + 1;
    };
    try {
        readBody(10, overreaching);
        ADD_FAILURE() << "no error";
    } catch (const HttpError&) {
        ADD_FAILURE() << "an HTTP error";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "internal error: read size exceeded requested read size");
    }
}

TEST(BodyReaderTest, MemoryExhaustionIsRefused) {
    // The return type must be spelled out, since a lambda that only throws would deduce void. The
    // exception stands for an allocation that fails while the body is read.
    const auto exhausted = [](char*, std::size_t) -> int { throw std::bad_alloc(); };
    try {
        readBody(-1, exhausted);
        ADD_FAILURE() << "no error";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.status, "413 Payload Too Large");
        EXPECT_EQ(error.message, "out of memory");
    }
}

TEST(BodyReaderTest, AnnouncedBodyOverTheLimitIsRefusedUnread) {
    ScriptedBody reader;
    const HttpError error = refusal(static_cast<long long>(kMaxPayloadSize) + 1, reader);
    EXPECT_EQ(error.status, "413 Payload Too Large");
    EXPECT_EQ(error.message, "payload size too large");
    EXPECT_TRUE(reader.requests.empty());
}

// Without an announced length the limit is found while reading: a body of exactly the limit
// passes, one byte more is refused without reading on.
TEST(BodyReaderTest, UnannouncedBodyOverTheLimitIsRefusedOnceItPassesIt) {
    std::size_t produced = 0;
    const auto endless = [&](char* buffer, std::size_t length) {
        std::memset(buffer, 'x', length);
        produced += length;
        return static_cast<int>(length);
    };
    try {
        readBody(-1, endless);
        ADD_FAILURE() << "no error";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.status, "413 Payload Too Large");
        EXPECT_EQ(error.message, "payload size too large");
    }
    // One byte past the limit is enough to tell an oversized body from one that ends there, so the
    // last request must be trimmed to that byte.
    EXPECT_EQ(produced, kMaxPayloadSize + 1);

    ScriptedBody atTheLimit{std::string(kMaxPayloadSize, 'y')};
    EXPECT_EQ(readBody(-1, atTheLimit).size(), kMaxPayloadSize);
    ScriptedBody announced{std::string(kMaxPayloadSize, 'z')};
    EXPECT_EQ(readBody(static_cast<long long>(kMaxPayloadSize), announced).size(), kMaxPayloadSize);
}

} // namespace
} // namespace korvane::plugins::webService::test
