#pragma once

#include "http/BodyValue.hpp"
#include "http/HttpResponse.hpp"
#include "http/ReadTarget.hpp"
#include "server/Endpoint.hpp"

#include <korvane/plugin/enable_shared_from_this.hpp>
#include <korvane/process/microservice.hpp>
#include <korvane/process/microservice_class.hpp>
#include <korvane/utils/core/uuid.hpp>
#include <korvane/utils/json/decoder.hpp>
#include <korvane/utils/json/encoder.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct httplib_context;
struct httplib_connection;
struct httplib_request_info;

namespace korvane::plugins::webService {

class AbstractAuthenticationProvider;

// One configured web service: an HTTPS server on one port that gives authenticated clients
// access to chosen model elements. The host creates it through the plug-in's environment and
// drives it through loadConfig, prepare and cleanup.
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

    Server();
    ~Server() override;

    void loadConfig(korvane::utils::json::decoder::Object& config,
                    korvane::config::Resolver& resolver,
                    const FallbackConfigHandler& fallback) override;
    void prepare() override;
    void cleanup() override;

    // Configuration
    void loadEndpoints(const korvane::utils::json::decoder::Object& config,
                       korvane::config::Resolver& resolver);
    void loadExtraReadAttributes(const korvane::utils::json::decoder::Array& config);
    // Adds every directory that holds the endpoint path (each prefix up to a "/") to
    // endpointDirectories, where batch reads may be addressed.
    void addEndpointDirectories(std::string_view path);

    // HTTPS server
    void bindEndpoint(Endpoint& endpoint);
    static int requestCallback(const httplib_context* context, httplib_connection* connection);
    static int logCallback(const httplib_context* context, const httplib_connection* connection,
                           const char* message);

    // Dispatch
    int handleRequest(const httplib_context* context, httplib_connection* connection) const;
    // Sends the response in one write. `front`, when given, is unused memory directly in front
    // of the body: the head is put there when it fits, so the body is not copied.
    static void writeResponse(const httplib_context* context, httplib_connection* connection,
                              const HttpResponse& response, std::span<char> front = {});

    // Authorization
    void checkAuthorization(const httplib_request_info& requestInformation) const;
    std::string authenticationChallenge(std::string_view errorCode,
                                        std::string_view errorMessage) const;

    // Endpoint resolution
    ReadTarget resolveReadTarget(const httplib_context* context, httplib_connection* connection,
                                 const httplib_request_info& request) const;
    const Endpoint& resolveEndpoint(const httplib_request_info& request,
                                    std::uint32_t access) const;
    const Endpoint& findEndpoint(const std::string& path, std::uint32_t access, bool batch) const;
    std::vector<BatchEntry> resolveBatchEndpoints(const httplib_context* context,
                                                  httplib_connection* connection,
                                                  const httplib_request_info& request,
                                                  std::uint32_t access, bool fromQuery) const;
    std::vector<std::string> collectBatchPaths(const httplib_context* context,
                                               httplib_connection* connection,
                                               const httplib_request_info& request,
                                               bool fromQuery) const;
    static std::vector<std::string> parseBatchQuery(const char* query, std::string_view directory);
    static std::string decodeQueryComponent(std::string_view item);
    // Whether the URL names the reserved batch read below a directory.
    static bool isBatchUrl(const httplib_request_info& request);

    // Reading endpoints
    void handleGet(const httplib_context* context, httplib_connection* connection,
                   const httplib_request_info& request) const;
    void writeEndpointMembers(korvane::utils::json::encoder::Object& object,
                              const Endpoint& endpoint, std::string_view batchPath) const;
    // Answers a read of one endpoint or a batch with its JSON document.
    void writeReadResponse(const httplib_context* context, httplib_connection* connection,
                           const ReadTarget& target) const;
    static std::string readErrorMessage(std::string_view batchPath, std::string_view attribute);

    // Writing endpoints
    void handlePost(const httplib_context* context, httplib_connection* connection,
                    const httplib_request_info& request) const;
    static std::string readPayload(const httplib_context* context, httplib_connection* connection,
                                   const httplib_request_info& request);
    // Runs parser(document, arguments...) on the JSON body; defined in http/JsonBody.hpp.
    template <class Parser, class... Arguments>
    static auto decodeJsonBody(std::string_view body, Parser parser, const Arguments&... arguments);
    static BodyValue parseWriteBody(korvane::utils::json::decoder::Document& document);

    // Batch read
    void handleBatchPost(const httplib_context* context, httplib_connection* connection,
                         const httplib_request_info& request) const;
    static std::vector<std::string>
    parseBatchBody(korvane::utils::json::decoder::Document& document, std::string_view directory);

    std::uint16_t portNumber = 0;
    std::unique_ptr<AbstractAuthenticationProvider> authenticationProvider;
    std::filesystem::path serverCertificate;
    std::unordered_map<std::string, Endpoint> endpoints;
    std::unordered_set<std::string> endpointDirectories;
    std::vector<std::string> readAttributes;
    httplib_context* httpServer = nullptr;
    // Set by the first prepare: a Server is prepared once.
    bool prepared = false;
};

// The plug-in's one static Server::Class object; the environment recognises the class by its
// identity.
extern Server::Class serverClass;

} // namespace korvane::plugins::webService
