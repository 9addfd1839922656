#include "server/Server.hpp"

#include "auth/AbstractAuthenticationProvider.hpp"
#include "http/Dispatch.hpp"
#include "platform/Paths.hpp"
#include "text/LogText.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

namespace korvane::plugins::webService {

Server::Server(std::uint16_t portNumber, std::filesystem::path serverCertificate,
               std::unique_ptr<AbstractAuthenticationProvider> authenticationProvider)
    : portNumber_(portNumber), serverCertificate_(std::move(serverCertificate)) {
    configuration_.authenticationProvider = std::move(authenticationProvider);
}

void Server::prepare() {
    if (prepared_)
        throw std::logic_error("web service server is already prepared");
    prepared_ = true;
    configuration_.authenticationProvider->prepare();
    // Key files replaced while the Server runs take effect; their reloads, and the audit log's
    // failures, are logged like the HTTPS server's own messages.
    const auto log = [](const std::string& line) { logCallback(line); };
    if (auditLogSettings_) {
        configuration_.auditLog = std::make_unique<AuditLog>(*auditLogSettings_, portNumber_, log);
        configuration_.auditLog->open();
    }
    if (accessLogSettings_)
        configuration_.accessLog = std::make_unique<AccessLog>(*accessLogSettings_, log);
    // What happens to the keys (new ones taken into use, failed reloads) is also recorded in the
    // audit trail, which outlives the watching (ServerConfiguration's order, cleanup).
    configuration_.authenticationProvider->startWatching(
        [log, audit = configuration_.auditLog.get()](const std::string& line) {
            log(line);
            if (audit != nullptr)
                audit->append(AuditRecord("keys").text("message", line));
        });
    configuration_.bindEndpoints();
    if (requestBudgetSettings_)
        configuration_.requestBudget = std::make_unique<RequestBudget>(*requestBudgetSettings_);
    if (liveSettings_) {
        configuration_.liveMetrics = std::make_unique<LiveMetrics>();
        sampler_ = std::make_unique<Sampler>(*liveSettings_, configuration_.readAttributes,
                                             *configuration_.liveMetrics);
        sampler_->start();
        liveStreams_ = std::make_unique<SampledStreams>(*sampler_, configuration_);
        configuration_.liveStreams = liveStreams_.get();
    }

    korvane::libhttp::Options options{.address = listenAddress_,
                                      .port = portNumber_,
                                      .certificateFile = utf8Text(serverCertificate_)};
    if (clientCertificates_)
        options.clientCertificates = korvane::libhttp::ClientCertificateSettings{
            utf8Text(clientCertificates_->trustedCertificates), clientCertificates_->required};
    options.limits.keepAliveTimeout = keepAliveTimeout_;
    // A request on its head goes through the same steps, which stop before its body and before
    // any element: it is refused on its head, or its body is read and it is answered whole.
    kit_ = korvane::libhttp::HttpsServer::start(requests_, options);
    if (!kit_)
        throw std::runtime_error("Could not initialize the Web Service Server");
}

void Server::cleanup() {
    // Every live value stream ends ("server stopping") and the sampler's thread with them, before
    // the kit stops, so that their end events go out; a stream asked for from now on is refused.
    if (sampler_)
        sampler_->stop();
    // Blocks until every thread of the HTTPS server has ended, so no request is running after.
    kit_.reset();
    configuration_.liveStreams = nullptr;
    liveStreams_.reset();
    sampler_.reset();
    if (configuration_.authenticationProvider)
        configuration_.authenticationProvider->stopWatching();
    if (configuration_.auditLog)
        configuration_.auditLog->close();
    if (configuration_.accessLog)
        configuration_.accessLog->close();
}

korvane::libhttp::Next Server::Requests::requestCallback(korvane::libhttp::Request& request) {
    return handleRequest(configuration_, request);
}

korvane::libhttp::Next Server::Requests::checkCallback(korvane::libhttp::Request& request) {
    return handleRequest(configuration_, request, RouteStep::check);
}

void Server::Requests::certificateCallback(std::string_view message) {
    if (configuration_.auditLog)
        configuration_.auditLog->append(AuditRecord("certificates").text("message", message));
}

void Server::logCallback(std::string_view message) {
    // One write per message, so lines from several threads do not mix; one line per message.
    std::string line = korvane::text::escapedForLog(message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace korvane::plugins::webService
