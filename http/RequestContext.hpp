#pragma once

#include <cstddef>

#include <string_view>

#include "http/RequestBudget.hpp"

namespace korvane::libhttp {
class Request;
}

namespace korvane::plugins::webService {

// What was sent for a request: its status code and the bytes of head and body; for the Server's
// figures and access log.
struct AnswerRecord {
    int status = 0;
    std::size_t bytes = 0;
};

class Principal;
struct ServerConfiguration;

// One request being answered: the configuration it is answered from, and the HTTPS kit's
// request with its request line, headers and connection, and whom it comes from. Made by
// handleRequest and passed to each step of the answer, which sends `corsHeaders` with it.
struct RequestContext {
    const ServerConfiguration& configuration;
    korvane::libhttp::Request& http;
    // The CORS header lines for a page of an allowed origin (CorsPolicy), or empty.
    std::string_view corsHeaders = {};
    // Whom the request comes from (checkAuthorization); null: a principal without claims.
    const Principal* principal = nullptr;
    // Filled in by writeResponse; null: nothing is recorded.
    AnswerRecord* answer = nullptr;
    // Whom the request is charged to in the request budget (its subject or address), and whether
    // it was charged already when it was shown on its head.
    RequestBudget::Client budgetClient = {};
    bool budgetCharged = false;
};

} // namespace korvane::plugins::webService
