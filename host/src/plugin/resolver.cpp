/*
 * Links references in the configuration to the objects they name. Objects are added under unique
 * primary keys while references collect in entries_; resolve() then matches them, so a reference
 * may precede its object. The detail functions throw logic_error for misuse by code, unlike the
 * located runtime errors for mistakes in the model.
 */
#include <korvane/config/resolver.hpp>

#include <stdexcept>

namespace korvane::config {

namespace detail {

void throwRegularReferenceToSubObject() {
    throw std::logic_error(
        "internal error: attempt to resolve sub object of config object using a regular "
        "reference");
}

void throwSharedPointerToSubObject() {
    throw std::logic_error(
        "internal error: attempt to resolve sub object of config object using a shared pointer");
}

void throwSubObjectReferenceToRegular() {
    throw std::logic_error(
        "internal error: attempt to resolve regular config object using a sub-object reference");
}

void throwSharedPointerToNonShared() {
    throw std::logic_error(
        "internal error: attempt to resolve non-shared config object using a shared pointer");
}

} // namespace detail

void Resolver::add(std::string primaryKey, Registered object) {
    const auto [it, added] = objects_.try_emplace(std::move(primaryKey), std::move(object));
    // try_emplace keeps the object registered first; the message takes the key from the map
    // because primaryKey was handed over as an rvalue.
    if (!added)
        throw std::invalid_argument("duplicate primary key \"" + it->first + "\"");
}

void Resolver::resolve() {
    // Taking the list out first means each entry is tried once, even if a later one throws.
    auto entries = std::move(entries_);
    entries_.clear();
    for (const auto& entry : entries) {
        const auto it = objects_.find(entry->primaryKey);
        if (it == objects_.end())
            utils::json::decoder::throwWithLocation(
                entry->location,
                std::runtime_error("unknown primary key \"" + entry->primaryKey + "\""));
        if (it->second.type != entry->type())
            utils::json::decoder::throwWithLocation(
                entry->location, std::runtime_error("primary key \"" + entry->primaryKey +
                                                    "\" names an object of another kind"));
        entry->resolve(it->second);
    }
}

} // namespace korvane::config
