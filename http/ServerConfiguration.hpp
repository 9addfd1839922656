#pragma once

#include "audit/AccessLog.hpp"
#include "audit/AuditLog.hpp"
#include "auth/AbstractAuthenticationProvider.hpp"
#include "http/Cors.hpp"
#include "http/Endpoint.hpp"
#include "http/LiveMetrics.hpp"
#include "http/LiveStreams.hpp"
#include "http/RequestBudget.hpp"
#include "http/RequestMetrics.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvane::plugins::webService {

// The names of the host's value and quality attributes, copied when the library loads; every
// Server reads these first, the value at kValueAttribute.
extern const std::array<std::string, 2> kDefaultReadAttributes;
inline constexpr std::size_t kValueAttribute = 0;

// What requests are answered from: the authentication provider, the endpoint table and the
// attributes read for every endpoint. The Server fills it in while it is configured and
// prepared; from then on the HTTPS kit's threads only read it, through const.
//
//     ServerConfiguration configuration;              // reads the default attributes
//     Endpoint& endpoint = configuration.endpoints["/plant/t"];
//     configuration.addEndpointDirectories("/plant/t");
//     ...                                              // the host resolves endpoint.element
//     configuration.bindEndpoints();
//     handleRequest(configuration, connection);        // per request, on any thread
struct ServerConfiguration {
    ServerConfiguration();

    // Adds every directory that holds the endpoint path (each prefix up to a "/") to
    // endpointDirectories, where batch reads may be addressed.
    void addEndpointDirectories(std::string_view path);
    // Takes each endpoint's read handles (one per read attribute) and write handle from its
    // element, and withdraws the access the element does not support. The last step before the
    // configuration is only read.
    void bindEndpoints();

    // Where writes, refusals, failed authentications and key changes are recorded; none unless
    // configured. Written through from request threads, under its own lock. Declared before the
    // provider, whose key watching records into it, so that it goes after the watching has ended.
    std::unique_ptr<AuditLog> auditLog;
    std::unique_ptr<AbstractAuthenticationProvider> authenticationProvider;
    // Where every answered request is logged; none unless configured.
    std::unique_ptr<AccessLog> accessLog;
    std::unordered_map<std::string, Endpoint> endpoints;
    std::unordered_set<std::string> endpointDirectories;
    std::vector<std::string> readAttributes;
    // Which pages of other origins may read the answers; allows none unless configured.
    CorsPolicy cors;
    // Where the metrics page and the health page are answered; none when empty.
    std::string metricsPath;
    std::string healthPath;
    // Where the Server's description of itself (http/Description.hpp) is answered; none when
    // empty.
    std::string descriptionPath;
    // What the answered requests are counted in.
    RequestMetrics metrics;
    // How many requests each client may make; none unless configured.
    std::unique_ptr<RequestBudget> requestBudget;
    // What the live values' sampler and streams count; none unless live values are configured.
    std::unique_ptr<LiveMetrics> liveMetrics;
    // Where a GET asking for an event stream opens one; none unless live values are configured.
    const LiveStreams* liveStreams = nullptr;
};

} // namespace korvane::plugins::webService
