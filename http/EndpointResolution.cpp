#include "server/Server.hpp"

#include <stdexcept>

namespace korvane::plugins::webService {

ReadTarget Server::resolveReadTarget(const httplib_context*, httplib_connection*,
                                     const httplib_request_info&) const {
    throw std::runtime_error("not implemented");
}

} // namespace korvane::plugins::webService
