#include "LiveFixtures.hpp"

#include "live/LiveStream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::plugins::webService::test {
namespace {

using namespace std::chrono_literals;
using End = LiveMetrics::End;

// Streams over three endpoints, their sinks and their figures; the clock moves as the test says.
class LiveStreamTest : public ::testing::Test {
protected:
    std::unique_ptr<LiveStream> stream(std::vector<std::string> names, bool batch,
                                       std::optional<LiveClock::time_point> expiry = {}) {
        std::vector<LiveStream::Entry> entries;
        for (std::string& name : names) {
            const Endpoint* endpoint = &endpoints[name.size() % endpoints.size()];
            entries.push_back({std::move(name), endpoint});
        }
        metrics.opened();
        return std::make_unique<LiveStream>(std::move(entries), batch, sink, settings, metrics,
                                            kStart, expiry);
    }
    // Starts a stream with the object {"value":N} for its watched entry N.
    static void start(LiveStream& stream, LiveClock::time_point now = kStart) {
        std::vector<LiveObject> objects;
        for (std::size_t i = 0; i < stream.watchedCount(); ++i)
            objects.push_back(object(static_cast<int>(i)));
        stream.start(objects, now);
    }
    static LiveObject object(int value) {
        return std::make_shared<const std::string>(R"({"value":)" + std::to_string(value) + "}");
    }
    // What the sink received since the last call.
    std::string received() { return std::exchange(sink.received, {}); }

    std::vector<Endpoint> endpoints = std::vector<Endpoint>(3);
    LiveSettings settings;
    LiveMetrics metrics;
    TestSink sink;
};

TEST_F(LiveStreamTest, OneEndpointsEventsByteForByte) {
    const auto live = stream({"t"}, false);
    start(*live);
    EXPECT_EQ(received(), "event: snapshot\nid: 1\nretry: 3000\ndata: {\"value\":0}\n\n");
    live->changed(0, object(5));
    live->tick(kStart + 1s);
    EXPECT_EQ(received(), "event: change\nid: 2\ndata: {\"value\":5}\n\n");
    // The same object again is no change.
    live->changed(0, object(5));
    live->tick(kStart + 2s);
    EXPECT_EQ(received(), "");
    // A heartbeat once nothing has been sent for its interval, counted from the last event.
    live->tick(kStart + 1s + settings.heartbeat - 1ms);
    EXPECT_EQ(received(), "");
    live->tick(kStart + 1s + settings.heartbeat);
    EXPECT_EQ(received(), ":\n");
    live->end(End::serverStopping);
    EXPECT_EQ(received(), "event: end\nid: 3\ndata: \"server stopping\"\n\n");
    EXPECT_TRUE(sink.closed);
    EXPECT_EQ(metrics.events(), 3u);
    EXPECT_EQ(metrics.ends(End::serverStopping), 1u);
    EXPECT_EQ(metrics.streamsOpen(), 0u);
}

// A batch's snapshot is the batch's array in query order, duplicates included; a change names
// only the entries that changed, as the query named them, each once.
TEST_F(LiveStreamTest, BatchEventsNameTheChangedEntries) {
    const auto live = stream({"a", "line/b", "a", "c\"d"}, true);
    ASSERT_EQ(live->watchedCount(), 3u);
    start(*live);
    EXPECT_EQ(received(), "event: snapshot\nid: 1\nretry: 3000\ndata: "
                          "[{\"value\":0},{\"value\":1},{\"value\":0},{\"value\":2}]\n\n");
    live->changed(2, object(7));
    live->tick(kStart + 1s);
    EXPECT_EQ(received(), "event: change\nid: 2\ndata: {\"c\\\"d\":{\"value\":7}}\n\n");
    sink.taking = false;
    live->changed(0, object(8));
    live->tick(kStart + 2s);
    live->changed(1, object(9));
    live->tick(kStart + 2s);
    sink.taking = true;
    live->writable(kStart + 3s);
    EXPECT_EQ(received(),
              "event: change\nid: 3\ndata: {\"a\":{\"value\":8},\"line/b\":{\"value\":9}}\n\n");
}

// A client that cannot keep up gets the latest object of each changed entry once it takes bytes
// again, in one event; an entry that changed and changed back has nothing to tell.
TEST_F(LiveStreamTest, SlowClientGetsTheLatestObjectsOnly) {
    const auto live = stream({"a", "bb", "ccc"}, true);
    sink.taking = false;
    start(*live);
    for (int value = 10; value < 1000; ++value) {
        live->changed(0, object(value));
        live->tick(kStart + 1s);
    }
    live->changed(1, object(5));
    live->tick(kStart + 1s);
    live->changed(1, object(1));
    live->tick(kStart + 1s);
    live->changed(2, object(6));
    live->tick(kStart + 1s);
    EXPECT_EQ(received(), "");
    sink.taking = true;
    live->writable(kStart + 2s);
    EXPECT_EQ(received(), "event: snapshot\nid: 1\nretry: 3000\ndata: "
                          "[{\"value\":0},{\"value\":1},{\"value\":2}]\n\n"
                          "event: change\nid: 2\ndata: "
                          "{\"a\":{\"value\":999},\"ccc\":{\"value\":6}}\n\n");
    EXPECT_EQ(metrics.events(), 2u);
}

TEST_F(LiveStreamTest, EndsWithItsCause) {
    const struct {
        std::string name;
        std::optional<LiveClock::time_point> expiry;
        std::chrono::seconds after;
        End cause;
        std::string data;
    } cases[] = {
        {"token expires", kStart + 60s, 60s, End::tokenExpired, "\"token expired\""},
        {"token outlives the longest stream", kStart + 2h, 1h, End::maximumDuration,
         "\"maximum duration\""},
        {"no token expiry", std::nullopt, 1h, End::maximumDuration, "\"maximum duration\""},
    };
    for (const auto& [name, expiry, after, cause, data] : cases) {
        SCOPED_TRACE(name);
        sink = TestSink();
        const auto live = stream({"t"}, false, expiry);
        start(*live);
        live->changed(0, object(1));
        live->tick(kStart + 1s);
        received();
        live->tick(kStart + after - 1s);
        EXPECT_FALSE(live->ended());
        EXPECT_FALSE(sink.closed);
        received();
        live->tick(kStart + after);
        EXPECT_EQ(received(), "event: end\nid: 3\ndata: " + data + "\n\n");
        EXPECT_TRUE(live->ended());
        EXPECT_TRUE(sink.closed);
        EXPECT_GT(metrics.ends(cause), 0u);
    }
    EXPECT_EQ(metrics.ends(End::tokenExpired), 1u);
    EXPECT_EQ(metrics.ends(End::maximumDuration), 2u);
}

// The end follows the latest values when the sink takes them; a sink that takes nothing is
// closed without one.
TEST_F(LiveStreamTest, EndFlushesWhatChangedFirst) {
    const auto live = stream({"t"}, false);
    start(*live);
    received();
    sink.taking = false;
    live->changed(0, object(4));
    live->tick(kStart + 1s);
    sink.taking = true;
    live->end(End::serverStopping);
    EXPECT_EQ(received(), "event: change\nid: 2\ndata: {\"value\":4}\n\n"
                          "event: end\nid: 3\ndata: \"server stopping\"\n\n");

    sink = TestSink();
    const auto blocked = stream({"t"}, false);
    start(*blocked);
    sink.taking = false;
    blocked->changed(0, object(4));
    blocked->tick(kStart + 1s);
    blocked->end(End::serverStopping);
    EXPECT_EQ(received(), "event: snapshot\nid: 1\nretry: 3000\ndata: {\"value\":0}\n\n");
    EXPECT_TRUE(sink.closed);
}

// A client that takes no bytes for the stalled limit is closed and counted; one that takes some
// in between is not. Heartbeats count as bytes the stream has for it.
TEST_F(LiveStreamTest, StalledClientIsClosed) {
    const auto live = stream({"t"}, false);
    start(*live);
    received();
    sink.taking = false;
    live->changed(0, object(1));
    live->tick(kStart + 10s);
    live->tick(kStart + 10s + settings.stalledLimit - 1s);
    EXPECT_FALSE(live->ended());
    sink.taking = true;
    live->writable(kStart + 39s);
    EXPECT_EQ(received(), "event: change\nid: 2\ndata: {\"value\":1}\n\n");
    live->tick(kStart + 50s);
    EXPECT_FALSE(live->ended());

    sink.taking = false;
    // Idle: the heartbeat at 39 s + 15 s is what the client does not take.
    live->tick(kStart + 54s);
    live->tick(kStart + 54s + settings.stalledLimit - 1s);
    EXPECT_FALSE(live->ended());
    live->tick(kStart + 54s + settings.stalledLimit);
    EXPECT_TRUE(live->ended());
    EXPECT_TRUE(sink.closed);
    EXPECT_EQ(received(), "");
    EXPECT_EQ(metrics.ends(End::slowClient), 1u);
    EXPECT_EQ(metrics.streamsOpen(), 0u);
}

// Once its client has gone, a stream touches its sink no more, whatever comes after.
TEST_F(LiveStreamTest, GoneClientIsCountedAndItsSinkLeftAlone) {
    auto gone = std::make_unique<TestSink>();
    std::vector<LiveStream::Entry> entries{{"t", &endpoints[0]}};
    metrics.opened();
    LiveStream live(std::move(entries), false, *gone, settings, metrics, kStart, kStart + 10s);
    start(live);
    live.clientGone();
    gone.reset();
    live.changed(0, object(3));
    live.tick(kStart + 1s);
    live.writable(kStart + 2s);
    live.tick(kStart + 1h);
    live.end(End::serverStopping);
    EXPECT_TRUE(live.ended());
    EXPECT_EQ(metrics.ends(End::clientGone), 1u);
    EXPECT_EQ(metrics.ends(End::serverStopping), 0u);
    EXPECT_EQ(metrics.ends(End::tokenExpired), 0u);
    EXPECT_EQ(metrics.streamsOpen(), 0u);
}

} // namespace
} // namespace korvane::plugins::webService::test
