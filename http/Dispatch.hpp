#pragma once

#include "http/HttpResponse.hpp"
#include "http/ReadTarget.hpp"
#include "http/RequestContext.hpp"
#include "libhttp/HttpsKit.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvane::plugins::webService {

class AbstractAuthenticationProvider;
class Principal;
struct ServerConfiguration;

// How a request is shown: on its head alone (`check`), before the kit has given it a callback
// slot, or whole.
enum class RouteStep { check, answer };

// Where a request goes, decided on its head by routeOnHead: what it asks for and the endpoints it
// names, found and checked against the access rules. Nothing of it has touched an element or the
// body; answerRoute does, once the body has come.
struct Route {
    enum class Kind { metrics, description, read, head, stream, write, batchPost, batchWrite };
    Kind kind = Kind::read;
    std::optional<ReadTarget> target = {}; // read, head, stream
    const Endpoint* endpoint = nullptr;    // write
    std::string directory = {};            // batchPost, batchWrite: the batch URL's directory
};

// Answers one request from the HTTPS kit: a browser's CORS preflight from the configuration's
// CorsPolicy alone; any other request by checking its credentials, routing it (routeRequest) and
// answering every failure as a plain-text error, each answer with the CORS lines for a page of an
// allowed origin. Returns Next::answered, Next::streaming for a live value stream, or
// Next::readBody when the kit shows a request whose body has not come yet and it passes every
// check before its body.
// Every answer is counted in the configuration's metrics and, when there is one, written to its
// access log; the kit's figures go to the metrics page.
// With RouteStep::check, the request is shown on its head alone: it is answered only when it is
// refused there (or needs nothing but its head, as a preflight).
// std::bad_alloc goes on to the kit, which answers 503 or closes the connection.
korvane::libhttp::Next handleRequest(const ServerConfiguration& configuration,
                                     korvane::libhttp::Request& request,
                                     RouteStep step = RouteStep::answer);

// Routes an accepted request on its head, by its method and by whether its URL names a batch
// read: a GET reads one endpoint or the batch its query lists, a HEAD answers as that GET would
// without the body, a POST writes one endpoint or reads the batch its body lists; the metrics page
// needs nothing of the host. The access rules are checked before an endpoint is looked up, a
// write's before its body is read. Throws HttpError for a refusal, also for any other method
// (501), and AuthenticationError for one by the access rules.
Route routeOnHead(const RequestContext& request);
// Answers the request where routeOnHead sent it, reading its body when it has one.
korvane::libhttp::Next answerRoute(const RequestContext& request, const Route& route);
// Both in turn, for a request whole.
void routeRequest(const RequestContext& request);

// Checks the request's credentials (checkAuthorization) with the values of its Authorization
// header fields, whose names match in any letter case: whom the request comes from; throws
// AuthenticationError on refusal. `clientThumbprint`: that of the connection's client certificate.
Principal checkRequestAuthorization(const AbstractAuthenticationProvider& provider,
                                    const korvane::libhttp::Headers& headers,
                                    std::string_view clientThumbprint = {});

} // namespace korvane::plugins::webService
