#pragma once

#include "http/HttpResponse.hpp"
#include "http/RequestContext.hpp"

#include <span>

struct httplib_connection;
struct httplib_context;
struct httplib_request_info;

namespace korvane::plugins::webService {

class AbstractAuthenticationProvider;
class Principal;
struct ServerConfiguration;

// How far routeRequest goes. On the head alone (`check`), before the kit has given the request a
// callback slot, it throws every refusal the configuration decides and stops before anything
// touches an element: a read stops once its endpoints are found, a write or a batch in the body
// at its body (BodyPending). The metrics page, which needs nothing of the host, is answered
// there.
enum class RouteStep { check, answer };

// Answers one request from the HTTPS kit: a browser's CORS preflight from the configuration's
// CorsPolicy alone; any other request by checking its credentials, routing it (routeRequest) and
// answering every failure as a plain-text error, each answer with the CORS lines for a page of an
// allowed origin. Returns 1 (answered), or 0 when the kit shows a request whose body has not come
// yet and it passes every check before its body.
// Every answer is counted in the configuration's metrics and, when there is one, written to its
// access log; `kit` (the kit's context, null in tests without one) gives the metrics page its
// connection figures.
// With RouteStep::check, the request is shown on its head alone: it is answered only when it is
// refused there (or needs nothing but its head, as a preflight), else 0 is returned.
// std::bad_alloc goes on to the kit, which answers 503 or closes the connection.
int handleRequest(const ServerConfiguration& configuration, httplib_connection* connection,
                  const httplib_context* kit = nullptr, RouteStep step = RouteStep::answer);

// Hands an accepted request to its handler, by its method and by whether its URL names a batch
// read: a GET reads one endpoint or the batch its query lists, a HEAD answers as that GET would
// without the body, a POST writes one endpoint or reads the batch its body lists. The access
// rules are checked before an endpoint is looked up, a write's before its body is read. Throws
// HttpError for a refusal, also for any other method (501), AuthenticationError for one by the
// access rules, and BodyPending (BodyReader.hpp) when the body it needs has not come yet.
void routeRequest(const RequestContext& request, RouteStep step = RouteStep::answer);

// Checks the request's credentials (checkAuthorization) with the values of its Authorization
// header fields, whose names match in any letter case: whom the request comes from; throws
// AuthenticationError on refusal. `clientThumbprint`: that of the connection's client certificate.
Principal checkRequestAuthorization(const AbstractAuthenticationProvider& provider,
                                    const httplib_request_info& request,
                                    std::string_view clientThumbprint = {});

// Sends the response in one write. `front`, when given, is unused memory directly in front of the
// body: the head is put there when it fits, so the body is not copied. With `inAnswer`, `front`
// starts the connection's answer space (httplib_answer_space) and the head must fit: the answer is
// sent from there. Returns the bytes written.
std::size_t writeResponse(httplib_connection* connection, const HttpResponse& response,
                          std::span<char> front = {}, bool inAnswer = false);
// The same on the request's connection, recording the answer in the request's AnswerRecord.
void writeResponse(const RequestContext& request, const HttpResponse& response,
                   std::span<char> front = {}, bool inAnswer = false);

} // namespace korvane::plugins::webService
