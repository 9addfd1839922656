#include "server/Server.hpp"

#include <stdexcept>

namespace korvane::plugins::webService {

void Server::handlePost(const httplib_context*, httplib_connection*,
                        const httplib_request_info&) const {
    throw std::runtime_error("not implemented");
}

} // namespace korvane::plugins::webService
