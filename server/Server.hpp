#pragma once

#include "http/ServerConfiguration.hpp"
#include "libhttp/HttpsKit.hpp"
#include "live/LiveSettings.hpp"
#include "live/Sampler.hpp"
#include "server/SampledStreams.hpp"

#include <korvane/plugin/enable_shared_from_this.hpp>
#include <korvane/process/microservice.hpp>
#include <korvane/process/microservice_class.hpp>
#include <korvane/utils/core/uuid.hpp>
#include <korvane/utils/json/decoder.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::plugins::webService {

// One configured web service: an HTTPS server on one port that gives authenticated clients
// access to chosen model elements. The host creates it through the plug-in's environment and
// drives it through loadConfig, prepare and cleanup. It owns what requests are answered from
// (`configuration()`) and the running HTTPS kit, whose threads answer each request with
// handleRequest (http/Dispatch.hpp).
// How the handshake treats client certificates: verified against the authorities of the PEM file
// `trustedCertificates`; with `required`, a client without a valid one is refused.
struct ClientCertificates {
    std::filesystem::path trustedCertificates;
    bool required = false;
};

class Server : public korvane::process::Microservice,
               public korvane::plugin::EnableSharedFromThis<Server> {
public:
    // The microservice class "Server"; the plug-in has one static object of it.
    class Class : public korvane::process::MicroserviceClass {
    public:
        static constexpr korvane::utils::core::Uuid kUuid{"4614fb83-1c3e-4c66-89b0-ac06c9b062d8"};

        std::string_view name() const override { return "Server"; }
        korvane::utils::core::Uuid uuid() const override { return kUuid; }
    };

    Server() = default;
    // A Server set up in code instead of by loadConfig, with no endpoint; prepare starts it.
    Server(std::uint16_t portNumber, std::filesystem::path serverCertificate,
           std::unique_ptr<AbstractAuthenticationProvider> authenticationProvider);

    void loadConfig(korvane::utils::json::decoder::Object& config,
                    korvane::config::Resolver& resolver,
                    const FallbackConfigHandler& fallback) override;
    void prepare() override;
    void cleanup() override;

    // What the HTTPS kit calls: requests are answered from the configuration, which it reads
    // through const. requestCallback answers a request with its body; checkCallback judges one on
    // its head, without a callback slot, and answers it only when it is refused there.
    class Requests final : public korvane::libhttp::Handler {
    public:
        explicit Requests(const ServerConfiguration& configuration)
            : configuration_(configuration) {}

        korvane::libhttp::Next requestCallback(korvane::libhttp::Request& request) override;
        korvane::libhttp::Next checkCallback(korvane::libhttp::Request& request) override;
        void logCallback(std::string_view message) override { Server::logCallback(message); }
        // Records in the audit trail what became of a certificate file replaced while serving.
        void certificateCallback(std::string_view message) override;

    private:
        const ServerConfiguration& configuration_;
    };

    // Writes one of the kit's messages, or another of the Server's, as one line to standard
    // output.
    static void logCallback(std::string_view message);

    // Longer than the idle limits of the common client pools (Go 90 s, .NET 60 s), so that the
    // client ends an idle connection and never sends into one the Server is closing.
    static constexpr std::chrono::seconds kDefaultKeepAliveTimeout{120};

    // Where the HTTPS kit listens, the PEM file it presents, and how long a kept connection
    // waits for its next request (zero: every connection closes after its answer).
    std::uint16_t portNumber() const { return portNumber_; }
    // The one address it listens on; empty: all of the host's.
    const std::string& listenAddress() const { return listenAddress_; }
    const std::filesystem::path& serverCertificate() const { return serverCertificate_; }
    std::chrono::seconds keepAliveTimeout() const { return keepAliveTimeout_; }
    // Whom the handshake asks for a client certificate, when it does.
    const std::optional<ClientCertificates>& clientCertificates() const {
        return clientCertificates_;
    }
    // What requests are answered from.
    const ServerConfiguration& configuration() const { return configuration_; }
    // The "liveValues" settings; none when live values are off.
    const std::optional<LiveSettings>& liveSettings() const { return liveSettings_; }
    // The live values' sampler, from prepare until cleanup; none without "liveValues".
    Sampler* liveSampler() const { return sampler_.get(); }
    // Whether the HTTPS kit runs: from a successful prepare until cleanup.
    bool running() const { return kit_ != nullptr; }

private:
    void loadEndpoints(const korvane::utils::json::decoder::Object& config,
                       korvane::config::Resolver& resolver);
    void loadExtraReadAttributes(const korvane::utils::json::decoder::Array& config);

    std::uint16_t portNumber_ = 0;
    std::string listenAddress_;
    std::filesystem::path serverCertificate_;
    std::chrono::seconds keepAliveTimeout_ = kDefaultKeepAliveTimeout;
    // The "clientCertificates" settings, when configured.
    std::optional<ClientCertificates> clientCertificates_;
    // The "auditLog" settings, when configured; prepare opens the log.
    std::optional<AuditLogSettings> auditLogSettings_;
    // The "accessLog" settings, when configured (no file: standard output).
    std::optional<AuditLogSettings> accessLogSettings_;
    // The "requestBudget" settings, when configured; prepare makes the budget's table.
    std::optional<RequestBudget::Settings> requestBudgetSettings_;
    // The "liveValues" settings, when configured; prepare starts the sampler.
    std::optional<LiveSettings> liveSettings_;
    // Filled in by loadConfig and prepare; only read once the kit runs.
    ServerConfiguration configuration_;
    // Reads what live value streams watch; after the configuration, whose endpoints it reads.
    std::unique_ptr<Sampler> sampler_;
    // Opens the streams that requests ask for on the sampler; with it.
    std::unique_ptr<SampledStreams> liveStreams_;
    // Set by the first prepare: a Server is prepared once.
    bool prepared_ = false;
    Requests requests_{configuration_};
    // Declared last, so a Server released without cleanup stops the kit's threads before anything
    // they read goes.
    std::unique_ptr<korvane::libhttp::HttpsServer> kit_;
};

// The plug-in's one static Server::Class object; the environment recognises the class by its
// identity.
extern Server::Class serverClass;

} // namespace korvane::plugins::webService
