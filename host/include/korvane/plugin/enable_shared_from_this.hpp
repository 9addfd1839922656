#pragma once

#include <memory>

namespace korvane::plugin {

// Lets an object made by a SharedFactory hand out shared and weak pointers to itself:
//   class Server : public Microservice, public EnableSharedFromThis<Server> { ... };
//   std::weak_ptr<Server> self = weakFromThis();
template <class T> class EnableSharedFromThis : public std::enable_shared_from_this<T> {
protected:
    std::shared_ptr<T> sharedFromThis() { return this->shared_from_this(); }
    std::shared_ptr<const T> sharedFromThis() const { return this->shared_from_this(); }
    std::weak_ptr<T> weakFromThis() noexcept { return this->weak_from_this(); }
    std::weak_ptr<const T> weakFromThis() const noexcept { return this->weak_from_this(); }
};

} // namespace korvane::plugin
