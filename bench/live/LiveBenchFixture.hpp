#pragma once

#include "http/Endpoint.hpp"
#include "live/LiveStream.hpp"
#include "live/StreamSink.hpp"

#include <korvane/model/generic_element.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace korvane::bench {

using namespace korvane::plugins::webService;

// A client's connection that takes everything and keeps only how much it was sent.
class CountingSink : public StreamSink {
public:
    bool canTake() const override { return true; }
    void send(std::string bytes) override { sent += bytes.size(); }
    void close() override {}
    std::size_t sent = 0;
};

// Endpoints over `count` double elements, bound as a Server binds them (value and quality).
struct BenchEndpoints {
    explicit BenchEndpoints(std::size_t count) : endpoints(count) {
        for (std::size_t i = 0; i < count; ++i) {
            auto element = korvane::model::GenericElement::create(
                "e" + std::to_string(i), {.value = static_cast<double>(i)});
            endpoints[i].readHandles = {element->attributeReadHandle("value"),
                                        element->attributeReadHandle("quality")};
            writes.push_back(element->attributeWriteHandle(korvane::model::Attribute::kValue));
            elements.push_back(std::move(element));
        }
    }
    // A batch's entries naming every endpoint.
    std::vector<LiveStream::Entry> batch() const {
        std::vector<LiveStream::Entry> entries;
        for (std::size_t i = 0; i < endpoints.size(); ++i)
            entries.push_back({"e" + std::to_string(i), &endpoints[i]});
        return entries;
    }

    const std::vector<std::string> readAttributes{"value", "quality"};
    std::vector<std::shared_ptr<korvane::model::GenericElement>> elements;
    std::vector<korvane::data::WriteHandle> writes;
    std::vector<Endpoint> endpoints;
};

} // namespace korvane::bench
