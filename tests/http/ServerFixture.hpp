#pragma once

#include "RecordedRequest.hpp"

#include "http/BatchList.hpp"
#include "http/Dispatch.hpp"
#include "http/EndpointResolution.hpp"
#include "http/HttpError.hpp"
#include "http/Read.hpp"
#include "http/RequestContext.hpp"
#include "http/ServerConfiguration.hpp"
#include "http/Write.hpp"

#include <korvane/model/generic_element.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace korvane::plugins::webService::test {

using korvane::model::GenericElement;

// A Server's configuration whose endpoints are entered and bound to host elements by the
// configuration's own code, without configuration file, authentication or HTTPS server.
class ServerFixture {
public:
    explicit ServerFixture(const std::vector<std::string>& extraReadAttributes = {}) {
        configuration.readAttributes.insert(configuration.readAttributes.end(),
                                            extraReadAttributes.begin(), extraReadAttributes.end());
    }

    // Adds an endpoint for a new element with the given settings; returns the element.
    std::shared_ptr<GenericElement> add(const std::string& path,
                                        GenericElement::Settings settings) {
        auto element = GenericElement::create(path.substr(1), std::move(settings));
        elements.push_back(element);
        Endpoint& endpoint = configuration.endpoints[path];
        endpoint.element = element;
        configuration.bindEndpoints();
        configuration.addEndpointDirectories(path);
        return element;
    }

    // The request on the fake kit's connection, answered from this configuration.
    RequestContext on(RecordedRequest& request) const {
        return RequestContext{configuration, request.http()};
    }

    // The value attribute of an element, read through a fresh handle.
    static korvane::data::Variant valueOf(const GenericElement& element) {
        korvane::data::Variant value;
        EXPECT_FALSE(element.attributeReadHandle("value").read(value));
        return value;
    }

    ServerConfiguration configuration;
    std::vector<std::shared_ptr<GenericElement>> elements;
};

// Compares host values; failures name the alternatives held (gtest cannot print every one).
inline testing::AssertionResult sameValue(const korvane::data::Variant& actual,
                                          const korvane::data::Variant& expected) {
    if (actual == expected) {
        return testing::AssertionSuccess();
    }
    auto result = testing::AssertionFailure()
                  << "alternative " << actual.index() << " instead of " << expected.index();
    std::visit(
        [&result](const auto& held) {
            if constexpr (std::is_arithmetic_v<std::decay_t<decltype(held)>>) {
                result << ", holding " << +held;
            } else if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::string>) {
                result << ", holding \"" << held << "\"";
            }
        },
        actual);
    return result;
}

// The HttpError that an action throws; fails the test when it throws none.
inline HttpError refusalOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const HttpError& error) {
        return error;
    }
    ADD_FAILURE() << "no HttpError";
    return HttpError("", "", "");
}

} // namespace korvane::plugins::webService::test
