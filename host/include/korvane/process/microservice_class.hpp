#pragma once

#include <korvane/utils/core/uuid.hpp>
#include <korvane/utils/tools/unique.hpp>

#include <string_view>

namespace korvane::process {

// A kind of microservice that a service provider offers. The host tells classes apart by the
// identity of these objects; name and UUID are for the model file and for messages.
class MicroserviceClass : private utils::tools::DisableCopy {
public:
    MicroserviceClass() = default;
    virtual ~MicroserviceClass() = default;

    virtual std::string_view name() const = 0;
    virtual utils::core::Uuid uuid() const = 0;
};

} // namespace korvane::process
