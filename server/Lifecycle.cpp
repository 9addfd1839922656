#include "server/Server.hpp"

#include "auth/AbstractAuthenticationProvider.hpp"
#include "http/Dispatch.hpp"
#include "libhttp/libhttp.h"
#include "platform/Paths.hpp"
#include "text/LogText.hpp"

#include <chrono>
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

void Server::StopKit::operator()(httplib_context* kit) const {
    httplib_stop(kit);
}

void Server::prepare() {
    if (prepared_)
        throw std::logic_error("web service server is already prepared");
    prepared_ = true;
    configuration_.authenticationProvider->prepare();
    // Key files replaced while the Server runs take effect; their reloads, and the audit log's
    // failures, are logged like the HTTPS server's own messages.
    const auto log = [](const std::string& line) { logCallback(nullptr, nullptr, line.c_str()); };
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
    }

    const std::string listeningPorts =
        (listenAddress_.empty() ? "" : listenAddress_ + ":") + std::to_string(portNumber_) + "s";
    const std::string certificate = utf8Text(serverCertificate_);
    const std::string keepAliveMilliseconds =
        std::to_string(std::chrono::milliseconds(keepAliveTimeout_).count());
    const std::string authorities =
        clientCertificates_ ? utf8Text(clientCertificates_->trustedCertificates) : std::string();
    // The client certificate options last, so that without them the list ends before them.
    const char* options[] = {"listening_ports",
                             listeningPorts.c_str(),
                             "ssl_certificate",
                             certificate.c_str(),
                             "keep_alive_timeout_ms",
                             keepAliveMilliseconds.c_str(),
                             clientCertificates_ ? "ssl_client_ca_file" : nullptr,
                             authorities.c_str(),
                             "ssl_client_certificate_required",
                             clientCertificates_ && clientCertificates_->required ? "yes" : "no",
                             nullptr};
    httplib_callbacks callbacks{};
    callbacks.begin_request = &Server::requestCallback;
    callbacks.log_message = &Server::logCallback;
    // A request on its head goes through the same steps, which stop before its body and before
    // any element: it is refused on its head, or its body is read and it is answered whole.
    callbacks.check_request = &Server::checkCallback;
    callbacks.certificate_reload = &Server::certificateCallback;
    // Requests are answered from the configuration, which the callbacks read through const.
    kit_.reset(httplib_start(&callbacks, &configuration_, options));
    if (!kit_)
        throw std::runtime_error("Could not initialize the Web Service Server");
}

void Server::cleanup() {
    // Every live value stream ends ("server stopping") and the sampler's thread with them.
    sampler_.reset();
    // Blocks until every thread of the HTTPS server has ended, so no request is running after.
    kit_.reset();
    if (configuration_.authenticationProvider)
        configuration_.authenticationProvider->stopWatching();
    if (configuration_.auditLog)
        configuration_.auditLog->close();
    if (configuration_.accessLog)
        configuration_.accessLog->close();
}

int Server::requestCallback(const httplib_context* context, httplib_connection* connection) {
    const auto* configuration =
        static_cast<const ServerConfiguration*>(httplib_get_user_data(context));
    return handleRequest(*configuration, connection, context);
}

int Server::checkCallback(const httplib_context* context, httplib_connection* connection) {
    const auto* configuration =
        static_cast<const ServerConfiguration*>(httplib_get_user_data(context));
    return handleRequest(*configuration, connection, context, RouteStep::check);
}

void Server::certificateCallback(const httplib_context* context, const char* message) {
    const auto* configuration =
        static_cast<const ServerConfiguration*>(httplib_get_user_data(context));
    if (configuration->auditLog)
        configuration->auditLog->append(AuditRecord("certificates").text("message", message));
}

int Server::logCallback(const httplib_context*, const httplib_connection*, const char* message) {
    // One write per message, so lines from several threads do not mix; one line per message.
    std::string line = korvane::text::escapedForLog(message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 1;
}

} // namespace korvane::plugins::webService
