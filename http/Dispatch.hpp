#pragma once

#include "http/HttpResponse.hpp"

#include <span>

struct httplib_context;
struct httplib_connection;
struct httplib_request_info;

namespace korvane::plugins::webService {

class AbstractAuthenticationProvider;
struct ServerConfiguration;

// Answers one request from the HTTPS kit: a browser's CORS preflight from the configuration's
// CorsPolicy alone; any other request by checking its credentials, handing it to the handler of
// its method and answering every failure as a plain-text error, each answer with the CORS lines
// for a page of an allowed origin. Returns 1 (answered), or 0 when the kit shows a request whose
// body has not come yet and it passes every check before its body.
int handleRequest(const ServerConfiguration& configuration, const httplib_context* context,
                  httplib_connection* connection);

// Checks the request's credentials (checkAuthorization) with the values of its Authorization
// header fields, whose names match in any letter case; throws AuthenticationError on refusal.
void checkRequestAuthorization(const AbstractAuthenticationProvider& provider,
                               const httplib_request_info& request);

// Sends the response in one write. `front`, when given, is unused memory directly in front of the
// body: the head is put there when it fits, so the body is not copied.
void writeResponse(const httplib_context* context, httplib_connection* connection,
                   const HttpResponse& response, std::span<char> front = {});

} // namespace korvane::plugins::webService
