#pragma once

#include "http/Endpoint.hpp"
#include "http/LiveMetrics.hpp"
#include "live/LiveSettings.hpp"
#include "live/LiveStream.hpp"
#include "live/StreamSink.hpp"

#include <korvane/data/handle_target.hpp>
#include <korvane/data/quality.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace korvane::plugins::webService::test {

// The time the tests start their clock at; they move it themselves.
inline const LiveClock::time_point kStart{std::chrono::hours(1)};

// A client's connection as a stream sees it: takes bytes while `taking`, and keeps them.
class TestSink final : public StreamSink {
public:
    bool canTake() const override { return taking; }
    void send(std::string bytes) override {
        EXPECT_TRUE(taking) << "sent to a sink that takes nothing";
        EXPECT_FALSE(closed) << "sent after close";
        received += bytes;
    }
    void close() override {
        EXPECT_FALSE(closed) << "closed twice";
        closed = true;
    }

    bool taking = true;
    bool closed = false;
    std::string received;
};

// An element whose value (slot 0) is a number the test sets and whose quality (slot 1) is good;
// it counts the reads of its value, and holds them while told to.
class CountingTarget final : public korvane::data::HandleTarget {
public:
    std::error_code readSlot(std::uint32_t slot, korvane::data::Variant& out) const override {
        if (slot == 1) {
            out = korvane::data::Quality::good;
            return {};
        }
        reads.fetch_add(1);
        if (hold) {
            entered.set_value();
            released.wait();
        }
        if (failing)
            return korvane::data::Error::ioError;
        out = value.load();
        return {};
    }
    std::error_code writeSlot(std::uint32_t, const korvane::data::Variant&) override {
        return korvane::data::Error::notSupported;
    }

    std::atomic<double> value{0};
    mutable std::atomic<int> reads{0};
    bool failing = false;
    // While set, a read tells `entered` and waits for `released`.
    bool hold = false;
    mutable std::promise<void> entered;
    std::shared_future<void> released;
};

// Endpoints on counting targets, read with the value and quality attributes.
struct CountingEndpoints {
    explicit CountingEndpoints(std::size_t count) : targets(count), endpoints(count) {
        for (std::size_t i = 0; i < count; ++i) {
            targets[i] = std::make_shared<CountingTarget>();
            targets[i]->value = static_cast<double>(i);
            endpoints[i].readHandles = {korvane::data::ReadHandle(targets[i], 0),
                                        korvane::data::ReadHandle(targets[i], 1)};
        }
    }
    int reads() const {
        int total = 0;
        for (const auto& target : targets)
            total += target->reads.load();
        return total;
    }

    const std::vector<std::string> readAttributes{"value", "quality"};
    std::vector<std::shared_ptr<CountingTarget>> targets;
    std::vector<Endpoint> endpoints;
};

} // namespace korvane::plugins::webService::test
