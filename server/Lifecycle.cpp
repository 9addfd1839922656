#include "server/Server.hpp"

#include "auth/AbstractAuthenticationProvider.hpp"
#include "libhttp/libhttp.h"
#include "platform/Paths.hpp"

#include <korvane/model/attribute.hpp>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace korvane::plugins::webService {

namespace {

using korvane::data::ReadHandle;
using korvane::data::WriteHandle;

[[noreturn]] void throwMissingAttribute(const korvane::model::GenericElement& element,
                                        std::string_view attribute) {
    throw std::runtime_error("element \"" + std::string(element.primaryKey()) +
                             "\" does not have an attribute named \"" + std::string(attribute) +
                             "\"");
}

} // namespace

Server::~Server() {
    // A Server released without cleanup must not leave the kit's threads calling into it.
    httplib_stop(httpServer);
}

void Server::prepare() {
    if (prepared)
        throw std::logic_error("web service server is already prepared");
    prepared = true;
    authenticationProvider->prepare();
    // Key files replaced while the Server runs take effect; their reloads are logged like the
    // HTTPS server's own messages.
    authenticationProvider->startWatching(
        [](const std::string& line) { logCallback(nullptr, nullptr, line.c_str()); });
    for (auto& [path, endpoint] : endpoints)
        bindEndpoint(endpoint);

    const std::string listeningPorts = std::to_string(portNumber) + "s";
    const std::string certificate = utf8Text(serverCertificate);
    const char* options[] = {"listening_ports", listeningPorts.c_str(), "ssl_certificate",
                             certificate.c_str(), nullptr};
    const httplib_callbacks callbacks{&Server::requestCallback, &Server::logCallback};
    httpServer = httplib_start(&callbacks, this, options);
    if (httpServer == nullptr)
        throw std::runtime_error("Could not initialize the Web Service Server");
}

void Server::bindEndpoint(Endpoint& endpoint) {
    endpoint.readHandles.resize(readAttributes.size());
    const auto element = endpoint.element.lock();
    if (!element)
        return;
    for (std::size_t j = 0; j < readAttributes.size(); ++j) {
        ReadHandle& handle = endpoint.readHandles[j];
        handle = element->attributeReadHandle(readAttributes[j]);
        // The value and the quality must exist; an extra attribute may be missing.
        if (j < 2 && handle == ReadHandle::Error::unknownAttribute)
            throwMissingAttribute(*element, readAttributes[j]);
        if (j == 0 && handle == ReadHandle::Error::notSupported) {
            endpoint.flags &= ~Endpoint::kReadable;
            break;
        }
    }
    endpoint.writeHandle = element->attributeWriteHandle(korvane::model::Attribute::kValue);
    if (endpoint.writeHandle == WriteHandle::Error::unknownAttribute)
        throwMissingAttribute(*element, korvane::model::Attribute::kValue.name());
    if (endpoint.writeHandle == WriteHandle::Error::notSupported)
        endpoint.flags &= ~Endpoint::kWritable;
}

void Server::cleanup() {
    // Blocks until every thread of the HTTPS server has ended, so no request is running after.
    httplib_stop(httpServer);
    httpServer = nullptr;
    if (authenticationProvider)
        authenticationProvider->stopWatching();
}

int Server::requestCallback(const httplib_context* context, httplib_connection* connection) {
    const auto* server = static_cast<const Server*>(httplib_get_user_data(context));
    return server->handleRequest(context, connection);
}

int Server::logCallback(const httplib_context*, const httplib_connection*, const char* message) {
    // One write per message, so lines from several threads do not mix.
    std::string line(message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 1;
}

} // namespace korvane::plugins::webService
