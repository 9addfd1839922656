// A plug-in for the runner's tests: provider "Probe" with the class "Recorder", whose
// microservices print each step of their life on standard output ("LABEL STEP"), read and write
// a referenced element, and fail on request.
//   "label": name used in the lines; "element": primary key of an element to read when
//   prepared; "write": a value written to that element first; "failIn": a step that throws.

#include "support/SingleClassPlugin.hpp"

#include <korvane/config/resolver.hpp>
#include <korvane/model/attribute.hpp>
#include <korvane/model/generic_element.hpp>
#include <korvane/process/microservice.hpp>

#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace {

namespace decoder = korvane::utils::json::decoder;
using namespace korvane;

// Turns a value into the text that the runner tests compare. std::to_string prints a double with
// six decimals, so 71.5 becomes 71.500000, while an int64 70 stays 70; what is neither text nor a
// number becomes "(other)".
std::string describe(const data::Variant& value) {
    return std::visit(
        [](const auto& held) -> std::string {
            using Held = std::decay_t<decltype(held)>;
            // The choice must be made at compile time, since std::to_string does not compile for a
            // held string.
            if constexpr (std::is_same_v<Held, std::string>)
                return "\"" + held + "\"";
            else if constexpr (std::is_arithmetic_v<Held>)
                return std::to_string(held);
            else
                return "(other)";
        },
        value);
}

class Recorder : public process::Microservice {
public:
    void loadConfig(decoder::Object& config, config::Resolver& resolver,
                    const FallbackConfigHandler& fallback) override {
        for (auto& [name, value] : config) {
            if (name == "label") {
                label_ = value.asString();
            } else if (name == "element") {
                // Only hands in the reference; element_ is filled later, when the host resolves,
                // which happens before prepare. The location lets an unknown key be reported at
                // its own line.
                resolver.submit(value.asString<std::string_view>(), value.location(), element_);
            } else if (name == "write") {
                // Whatever is not text is read as a double, so "write": 65 offers 65.0 even to an
                // int64 element.
                if (value.getType() == decoder::Value::Type::string)
                    write_ = value.asString();
                else
                    write_ = value.asNumber<double>();
            } else if (name == "failIn") {
                failIn_ = value.asString();
            } else {
                fallback(name, value);
            }
        }
        // Comes after the loop so that label_ and failIn_ are known: earlier, the line would begin
        // with "?" and "failIn": "loadConfig" would not throw.
        step("loadConfig");
    }
    void realize() override { step("realize"); }
    void postRealize() override { step("postRealize"); }
    void prepare() override {
        step("prepare");
        // Empty when no "element" was configured or the element is gone; then nothing is written
        // or read.
        const auto element = element_.lock();
        if (!element)
            return;
        if (write_) {
            const std::error_code error =
                element->attributeWriteHandle(model::Attribute::kValue).write(*write_);
            // A refused write is printed, not thrown, so the read below still runs and shows
            // whether the old value survived.
            say("write " + (error ? error.message() : std::string("done")));
        }
        data::Variant value;
        if (const std::error_code error = element->attributeReadHandle("value").read(value))
            say("read " + error.message());
        else
            say("value " + describe(value));
    }
    void postPrepare() override { step("postPrepare"); }
    void preCleanup() override { step("preCleanup"); }
    void cleanup() override { step("cleanup"); }

private:
    void say(const std::string& text) const { std::cout << label_ << ' ' << text << std::endl; }

    // Prints before it throws, so the failing step appears in the output too. An empty failIn_
    // matches no step.
    void step(const std::string& name) const {
        say(name);
        if (name == failIn_)
            throw std::runtime_error("probe failure in " + name);
    }

    std::string label_ = "?";
    std::weak_ptr<model::GenericElement> element_;
    std::optional<data::Variant> write_;
    std::string failIn_;
};

// These names are what the models in the runner tests give as "provider" and "class".
korvane::test::SingleClassPlugin<Recorder>
    probePlugin({.provider = "Probe",
                 .providerUuid = "00000000-0000-4000-8000-000000000002",
                 .serviceClass = "Recorder",
                 .serviceClassUuid = "00000000-0000-4000-8000-000000000001",
                 .wrongClass = "not a probe class"});

} // namespace
