#include "LiveFixtures.hpp"
#include "ServerFixture.hpp"

#include "http/MetricsPage.hpp"
#include "live/Sampler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvane::plugins::webService::test {
namespace {

using namespace std::chrono_literals;
using End = LiveMetrics::End;

// A sampler over counting endpoints; its passes are run by the test at the times it chooses.
class SamplerTest : public ::testing::Test {
protected:
    // A stream of the endpoints numbered `first` to `last - 1`, as a batch.
    std::shared_ptr<LiveStream> open(TestSink& sink, std::size_t first, std::size_t last,
                                     std::optional<LiveClock::time_point> expiry = {}) {
        std::vector<LiveStream::Entry> entries;
        for (std::size_t i = first; i < last; ++i)
            entries.push_back({"e" + std::to_string(i), &fixture.endpoints[i]});
        return sampler.open(std::move(entries), true, sink, expiry, kStart);
    }

    // A sink that outlives the sampler's streams.
    TestSink& newSink() { return sinkStore.emplace_back(); }
    std::vector<TestSink*> newSinks(std::size_t count) {
        std::vector<TestSink*> made;
        for (std::size_t i = 0; i < count; ++i)
            made.push_back(&newSink());
        return made;
    }

    CountingEndpoints fixture{100};
    LiveSettings settings;
    LiveMetrics metrics;
    std::deque<TestSink> sinkStore;
    Sampler sampler{settings, fixture.readAttributes, metrics};
};

// However many streams watch an endpoint, each pass reads it once.
TEST_F(SamplerTest, ThousandStreamsOverTheSameEndpointsCostOneReadEach) {
    settings.maxStreams = 1000;
    const std::vector<TestSink*> sinks = newSinks(1000);
    std::vector<std::shared_ptr<LiveStream>> streams;
    for (TestSink* sink : sinks)
        streams.push_back(open(*sink, 0, 100));
    ASSERT_NE(streams.back(), nullptr);
    sampler.step(kStart);
    EXPECT_EQ(fixture.reads(), 100);
    EXPECT_EQ(sampler.watchedEndpoints(), 100u);
    for (const TestSink* sink : sinks)
        ASSERT_TRUE(sink->received.starts_with("event: snapshot\n"));

    sampler.step(kStart + settings.samplingInterval);
    EXPECT_EQ(fixture.reads(), 200);
    EXPECT_EQ(metrics.samples(), 2u);
    EXPECT_EQ(metrics.reads(), 200u);
    EXPECT_EQ(metrics.streamsOpen(), 1000u);
}

// A pass before the interval has come reads only the new streams' endpoints, for their first
// events; the next due pass reads every watched one, on the interval's cadence.
TEST_F(SamplerTest, ReadsOncePerInterval) {
    TestSink& first = newSink();
    TestSink& second = newSink();
    open(first, 0, 10);
    sampler.step(kStart);
    EXPECT_EQ(fixture.reads(), 10);
    sampler.step(kStart + settings.samplingInterval - 1ms);
    EXPECT_EQ(fixture.reads(), 10);
    open(second, 5, 20);
    sampler.step(kStart + settings.samplingInterval - 1ms);
    EXPECT_EQ(fixture.reads(), 25);
    EXPECT_TRUE(second.received.starts_with("event: snapshot\n"));
    sampler.step(kStart + settings.samplingInterval);
    EXPECT_EQ(fixture.reads(), 45);
    sampler.step(kStart + 2 * settings.samplingInterval - 1ms);
    EXPECT_EQ(fixture.reads(), 45);
}

// A change of one endpoint reaches every stream that watches it, and no other.
TEST_F(SamplerTest, ChangeReachesEveryWatchingStream) {
    const std::vector<TestSink*> sinks = newSinks(4);
    open(*sinks[0], 0, 10);
    open(*sinks[1], 5, 10);
    open(*sinks[2], 7, 8);
    open(*sinks[3], 50, 60);
    sampler.step(kStart);
    for (TestSink* sink : sinks)
        sink->received.clear();
    fixture.targets[7]->value = 70.5;
    sampler.step(kStart + settings.samplingInterval);
    const std::string change =
        "event: change\nid: 2\ndata: {\"e7\":{\"value\":70.5,\"quality\":\"good\"}}\n\n";
    EXPECT_EQ(sinks[0]->received, change);
    EXPECT_EQ(sinks[1]->received, change);
    EXPECT_EQ(sinks[2]->received, change);
    EXPECT_EQ(sinks[3]->received, "");
    EXPECT_EQ(metrics.events(), 4u + 3u);
}

// The first event is exactly what a GET answers: the endpoint's object, or the batch's array.
TEST(SamplerSnapshotTest, SnapshotIsTheGetsAnswer) {
    ServerFixture server({"unit"});
    server.add("/plant/t", {.type = korvane::model::ValueType::float64,
                            .value = 21.5,
                            .quality = korvane::data::Quality::uncertain,
                            .attributes = {{"unit", std::string("deg\"C")}}});
    server.add("/plant/n", {.type = korvane::model::ValueType::int64, .value = -3});
    const auto& endpoints = server.configuration.endpoints;
    LiveSettings settings;
    LiveMetrics metrics;
    std::deque<TestSink> sinks;
    Sampler sampler(settings, server.configuration.readAttributes, metrics);
    const struct {
        std::string uri;
        std::optional<std::string> query;
        std::vector<std::string> names;
        bool batch;
    } cases[] = {
        {"/plant/t", std::nullopt, {"t"}, false},
        {"/plant/.batch-read", "_=n+t+n", {"n", "t", "n"}, true},
    };
    for (const auto& [uri, query, names, batch] : cases) {
        SCOPED_TRACE(uri);
        RecordedRequest request("GET", uri, query);
        routeRequest(server.on(request));
        const std::string body = request.written.substr(request.written.find("\r\n\r\n") + 4);
        std::vector<LiveStream::Entry> entries;
        for (const std::string& name : names)
            entries.push_back({name, &endpoints.at("/plant/" + name)});
        TestSink& sink = sinks.emplace_back();
        ASSERT_NE(sampler.open(std::move(entries), batch, sink, std::nullopt, kStart), nullptr);
        sampler.step(kStart);
        EXPECT_EQ(sink.received, "event: snapshot\nid: 1\nretry: 3000\ndata: " + body + "\n\n");
    }
}

// Endpoints no stream watches any more are no longer read; a stream beyond maxStreams is
// refused until one has ended.
TEST_F(SamplerTest, EndedStreamsAreForgottenAndMakeRoom) {
    settings.maxStreams = 2;
    TestSink& first = newSink();
    TestSink& second = newSink();
    TestSink& third = newSink();
    const auto a = open(first, 0, 10);
    ASSERT_NE(open(second, 5, 15), nullptr);
    EXPECT_EQ(open(third, 0, 1), nullptr);
    sampler.step(kStart);
    EXPECT_EQ(sampler.watchedEndpoints(), 15u);
    a->clientGone();
    EXPECT_EQ(metrics.streamsOpen(), 1u);
    ASSERT_NE(open(third, 0, 1), nullptr);
    sampler.step(kStart + settings.samplingInterval);
    EXPECT_EQ(sampler.watchedEndpoints(), 11u);
    const int reads = fixture.reads();
    sampler.step(kStart + 2 * settings.samplingInterval);
    EXPECT_EQ(fixture.reads() - reads, 11);
}

// A stream whose endpoint cannot be read for its first event ends saying so; a failed read of a
// watched endpoint later keeps its last object and sends nothing.
TEST_F(SamplerTest, ReadFailures) {
    TestSink& failed = newSink();
    TestSink& watching = newSink();
    open(watching, 3, 4);
    sampler.step(kStart);
    fixture.targets[3]->failing = true;
    open(failed, 3, 4);
    sampler.step(kStart + settings.samplingInterval);
    EXPECT_EQ(watching.received.find("event: change"), std::string::npos);
    // The endpoint's last object stands in for the failed read.
    EXPECT_TRUE(failed.received.starts_with("event: snapshot\n"));

    TestSink& unreadable = newSink();
    fixture.targets[4]->failing = true;
    open(unreadable, 4, 5);
    sampler.step(kStart + 2 * settings.samplingInterval);
    EXPECT_EQ(unreadable.received, "event: end\nid: 1\ndata: \"read error\"\n\n");
    EXPECT_TRUE(unreadable.closed);
    EXPECT_EQ(metrics.ends(End::readError), 1u);
    EXPECT_EQ(metrics.readFailures(), 3u);
}

// A read that blocks holds up only the pass it is in: streams are still opened, and others
// written to, meanwhile.
TEST_F(SamplerTest, BlockedReadDelaysOnlyTheSampler) {
    TestSink& watching = newSink();
    TestSink& other = newSink();
    const auto stream = open(watching, 0, 2);
    sampler.step(kStart);
    std::promise<void> release;
    CountingTarget& blocked = *fixture.targets[1];
    blocked.released = release.get_future().share();
    blocked.hold = true;
    std::thread pass([&] { sampler.step(kStart + settings.samplingInterval); });
    blocked.entered.get_future().wait();
    // The sampler is inside the read now.
    EXPECT_NE(open(other, 2, 3), nullptr);
    stream->writable(kStart + settings.samplingInterval);
    EXPECT_EQ(metrics.streamsOpen(), 2u);
    release.set_value();
    pass.join();
    blocked.hold = false;
    sampler.step(kStart + settings.samplingInterval + 1ms);
    EXPECT_TRUE(other.received.starts_with("event: snapshot\n"));
}

// Stopping ends every stream, those not yet given their first event too, and opens no more.
TEST_F(SamplerTest, StopEndsEveryStream) {
    const std::vector<TestSink*> sinks = newSinks(3);
    open(*sinks[0], 0, 1);
    open(*sinks[1], 0, 2);
    sampler.step(kStart);
    open(*sinks[2], 0, 3);
    sampler.stop();
    for (const TestSink* sink : sinks) {
        EXPECT_TRUE(sink->received.ends_with(
            "event: end\nid: " + std::string(sink == sinks[2] ? "1" : "2") +
            "\ndata: \"server stopping\"\n\n"))
            << sink->received;
        EXPECT_TRUE(sink->closed);
    }
    TestSink& late = newSink();
    EXPECT_EQ(open(late, 0, 1), nullptr);
    EXPECT_EQ(metrics.ends(End::serverStopping), 3u);
    EXPECT_EQ(metrics.streamsOpen(), 0u);
}

// On its own thread: streams opened while it runs get their first event from it, and stop ends
// them and the thread. What the thread has done by the time stop is called is not asserted.
TEST(SamplerThreadTest, StopEndsTheThreadAndItsStreams) {
    CountingEndpoints fixture(2);
    LiveSettings settings;
    settings.samplingInterval = 50ms;
    LiveMetrics metrics;
    std::vector<TestSink> sinks(2);
    Sampler sampler(settings, fixture.readAttributes, metrics);
    sampler.start();
    for (std::size_t i = 0; i < sinks.size(); ++i)
        ASSERT_NE(sampler.open({{"e", &fixture.endpoints[i]}}, false, sinks[i], std::nullopt,
                               LiveClock::now()),
                  nullptr);
    sampler.stop();
    for (const TestSink& sink : sinks) {
        EXPECT_TRUE(sink.received.ends_with("data: \"server stopping\"\n\n")) << sink.received;
        EXPECT_TRUE(sink.closed);
    }
    EXPECT_EQ(metrics.streamsOpen(), 0u);
}

// The metrics page shows the sampler's and the streams' figures when live values are on.
TEST(LiveMetricsPageTest, PageShowsTheLiveFigures) {
    struct NoProvider : AbstractAuthenticationProvider {
        void loadConfig(const korvane::utils::json::decoder::Object&) override {}
        void prepare() override {}
        std::string_view scheme() const override { return "Bearer"; }
        Principal authenticate(std::string_view) const override { return {}; }
    };
    ServerConfiguration configuration;
    configuration.authenticationProvider = std::make_unique<NoProvider>();
    EXPECT_EQ(metricsPage(configuration, nullptr, {}).find("live_"), std::string::npos);

    configuration.liveMetrics = std::make_unique<LiveMetrics>();
    CountingEndpoints fixture(3);
    LiveSettings settings;
    std::deque<TestSink> sinks(2);
    Sampler sampler(settings, fixture.readAttributes, *configuration.liveMetrics);
    sampler.open({{"e", &fixture.endpoints[0]}}, false, sinks[0], kStart + 1s, kStart);
    sampler.open({{"e", &fixture.endpoints[1]}, {"f", &fixture.endpoints[2]}}, true, sinks[1],
                 std::nullopt, kStart);
    sampler.step(kStart);
    fixture.targets[2]->value = 9;
    sampler.step(kStart + 1s);
    const std::string page = metricsPage(configuration, nullptr, {});
    for (const char* line :
         {"korvane_webservice_live_samples_total 2\n",
          "korvane_webservice_live_sample_reads_total 6\n",
          "korvane_webservice_live_sample_read_failures_total 0\n",
          "korvane_webservice_live_streams_open 1\n",
          "korvane_webservice_live_events_sent_total 4\n",
          "korvane_webservice_live_streams_ended_total{cause=\"token_expired\"} 1\n",
          "korvane_webservice_live_streams_ended_total{cause=\"read_error\"} 0\n",
          "# TYPE korvane_webservice_live_sampling_seconds_total counter\n"})
        EXPECT_NE(page.find(line), std::string::npos) << line << page;
}

} // namespace
} // namespace korvane::plugins::webService::test
