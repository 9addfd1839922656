#pragma once

#include <korvane/utils/tools/unique.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace korvane::plugin {

// Supplies storage and shared ownership for new objects of a base type T; the host hands one to
// the code that creates them:
//   std::shared_ptr<Microservice> server = factory.make<Server>();
template <class T> class SharedFactory : private utils::tools::Unique {
public:
    template <class U, class... A> std::shared_ptr<U> make(A&&... arguments) {
        static_assert(std::is_base_of_v<T, U>, "the factory makes objects of its base type");
        return std::make_shared<U>(std::forward<A>(arguments)...);
    }
};

} // namespace korvane::plugin
