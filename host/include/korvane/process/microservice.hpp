#pragma once

#include <korvane/data/read_handle.hpp>
#include <korvane/data/write_handle.hpp>
#include <korvane/utils/json/decoder.hpp>
#include <korvane/utils/tools/unique.hpp>

#include <functional>
#include <memory>
#include <string_view>

namespace korvane::config {
class Resolver;
}

namespace korvane::model {
class Attribute;
}

namespace korvane::process {

// Base of every microservice. The host drives each one on its own thread through
//   loadConfig -> (references resolved) -> realize -> postRealize -> prepare -> postPrepare
//   -> ... running ... -> preCleanup -> cleanup
// and then releases it. Every operation has a default that offers nothing and does nothing.
class Microservice : private utils::tools::DisableCopy {
public:
    // Handles the configuration keys common to every microservice ("provider", "class",
    // "description", each a string) and refuses any other as an unknown parameter. A
    // microservice's loadConfig hands it every member it does not handle itself.
    class FallbackConfigHandler {
    public:
        void operator()(const utils::json::decoder::Name& name,
                        const utils::json::decoder::Value& value) const;
    };

    // A named operation a microservice offers to the model; empty when there is none.
    using Task = std::function<void()>;
    using EventHandler = std::function<void()>;

    Microservice() = default;
    virtual ~Microservice();

    // A named part of this microservice; null when it has none of that name.
    virtual std::shared_ptr<Microservice> createSubservice(std::string_view name);
    // The attribute of that name; null when it has none.
    virtual const model::Attribute* resolveAttribute(std::string_view name) const;
    virtual Task resolveTask(std::string_view name) const;
    // Subscribes to the event of that name; false when there is no such event.
    virtual bool resolveEvent(std::string_view name, EventHandler handler);
    virtual data::ReadHandle readHandle(const model::Attribute& attribute) const;
    virtual data::WriteHandle writeHandle(const model::Attribute& attribute);

    // Reads this microservice's object of the model file; submits references to resolver.
    virtual void loadConfig(utils::json::decoder::Object& config, config::Resolver& resolver,
                            const FallbackConfigHandler& fallback);
    virtual void realize();
    virtual void postRealize();
    virtual void prepare();
    virtual void postPrepare();
    virtual void preCleanup();
    virtual void cleanup();
};

} // namespace korvane::process
