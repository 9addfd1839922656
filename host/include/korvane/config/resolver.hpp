#pragma once

#include <korvane/model/generic_element.hpp>
#include <korvane/utils/json/decoder.hpp>
#include <korvane/utils/tools/unique.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

namespace korvane::config {

// Collects references to model objects by primary key while configurations are read, and fills
// them in once every object exists:
//   resolver.submit(key, value.location(), endpoint.element);   // in loadConfig
//   ...the host calls resolve() before prepare; endpoint.element then refers to the element.
// A primary key that names nothing is a std::runtime_error located at the reference.
class Resolver : private utils::tools::Unique {
public:
    using Location = utils::json::decoder::Location;

    // How an object is held by the host, and so which kinds of reference may name it.
    enum class Ownership { regular, shared, subObject };

    // A reference to a part of another object; it never owns what it refers to.
    template <class T> struct SubObjectReference { T* object = nullptr; };

    // An object that references may name.
    struct Registered {
        Ownership ownership;
        std::type_index type;
        std::shared_ptr<void> owner;
        void* address;
    };

    // One submitted reference: what it names and where in the configuration it was made.
    class AbstractEntry {
    public:
        AbstractEntry(std::string_view primaryKey, const Location& location)
            : primaryKey(primaryKey), location(location) {}
        virtual ~AbstractEntry() = default;

        // Stores the object into the reference; std::logic_error when the reference's kind
        // does not fit how the object is held.
        virtual void resolve(const Registered& object) const = 0;
        virtual std::type_index type() const noexcept = 0;

        const std::string primaryKey;
        const Location location;
    };

    // Submits a reference to an object of type T; Target is T*, std::shared_ptr<T>,
    // std::weak_ptr<T> or SubObjectReference<T>. The target must outlive resolve().
    template <class T, class Target>
    void submitInternal(std::string_view primaryKey, const Location& location, Target& target) {
        entries_.push_back(std::make_unique<Entry<T, Target>>(primaryKey, location, target));
    }

    void submit(std::string_view primaryKey, const Location& location,
                std::weak_ptr<model::GenericElement>& target) {
        submitInternal<model::GenericElement>(primaryKey, location, target);
    }

    // The host's side: makes objects known by primary key. A key can be used once.
    template <class T> void addShared(std::string primaryKey, std::shared_ptr<T> object) {
        void* address = object.get();
        add(std::move(primaryKey), {Ownership::shared, typeid(T), std::move(object), address});
    }
    template <class T> void addRegular(std::string primaryKey, T& object) {
        add(std::move(primaryKey), {Ownership::regular, typeid(T), nullptr, &object});
    }
    template <class T> void addSubObject(std::string primaryKey, T& object) {
        add(std::move(primaryKey), {Ownership::subObject, typeid(T), nullptr, &object});
    }

    // Fills in every submitted reference, in submission order; stops at the first error. The
    // submitted references are gone afterwards.
    void resolve();

private:
    template <class T, class Target> class Entry;

    void add(std::string primaryKey, Registered object);

    std::map<std::string, Registered, std::less<>> objects_;
    std::vector<std::unique_ptr<AbstractEntry>> entries_;
};

namespace detail {
// The logic errors of references whose kind does not fit an object.
[[noreturn]] void throwRegularReferenceToSubObject();
[[noreturn]] void throwSharedPointerToSubObject();
[[noreturn]] void throwSubObjectReferenceToRegular();
[[noreturn]] void throwSharedPointerToNonShared();
} // namespace detail

template <class T, class Target> class Resolver::Entry final : public AbstractEntry {
public:
    Entry(std::string_view primaryKey, const Location& location, Target& target)
        : AbstractEntry(primaryKey, location), target_(target) {}

    std::type_index type() const noexcept override { return typeid(T); }

    void resolve(const Registered& object) const override {
        T* address = static_cast<T*>(object.address);
        if constexpr (std::is_same_v<Target, T*>) {
            if (object.ownership == Ownership::subObject)
                detail::throwRegularReferenceToSubObject();
            target_ = address;
        } else if constexpr (std::is_same_v<Target, SubObjectReference<T>>) {
            if (object.ownership == Ownership::regular)
                detail::throwSubObjectReferenceToRegular();
            target_.object = address;
        } else {
            static_assert(std::is_same_v<Target, std::shared_ptr<T>> ||
                              std::is_same_v<Target, std::weak_ptr<T>>,
                          "a reference is T*, std::shared_ptr<T>, std::weak_ptr<T> or "
                          "SubObjectReference<T>");
            if (object.ownership == Ownership::subObject)
                detail::throwSharedPointerToSubObject();
            if (object.ownership == Ownership::regular)
                detail::throwSharedPointerToNonShared();
            target_ = std::shared_ptr<T>(object.owner, address);
        }
    }

private:
    Target& target_;
};

} // namespace korvane::config
