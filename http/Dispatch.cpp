#include "http/Dispatch.hpp"

#include "auth/AuthenticationError.hpp"
#include "auth/Authorization.hpp"
#include "http/AccessCheck.hpp"
#include "http/Audit.hpp"
#include "http/BatchWrite.hpp"
#include "http/BodyReader.hpp"
#include "http/Cors.hpp"
#include "http/Description.hpp"
#include "http/EndpointResolution.hpp"
#include "http/HttpError.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpStatus.hpp"
#include "http/MetricsPage.hpp"
#include "http/Read.hpp"
#include "http/RequestBudget.hpp"
#include "http/RequestMetrics.hpp"
#include "http/ServerConfiguration.hpp"
#include "http/StringOutputStream.hpp"
#include "http/Write.hpp"
#include "libhttp/libhttp.h"
#include "text/Ascii.hpp"

#include <korvane/utils/numeric/format_number.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane::plugins::webService {

namespace {

using korvane::utils::numeric::formatNumber;
using korvane::utils::numeric::kMaxFormattedLength;

constexpr std::string_view kPlainText = "text/plain;charset=utf-8";
constexpr std::string_view kCrLf = "\r\n";

std::string internalErrorText(std::string_view message) {
    return "internal error: " + std::string(message.empty() ? "Unknown exception" : message);
}

std::string_view statusOf(AuthenticationError::Kind kind) {
    switch (kind) {
    case AuthenticationError::Kind::badRequest:
        return httpStatus::kBadRequest;
    case AuthenticationError::Kind::unauthorized:
        return httpStatus::kUnauthorized;
    case AuthenticationError::Kind::forbidden:
        return httpStatus::kForbidden;
    case AuthenticationError::Kind::unavailable:
        return httpStatus::kServiceUnavailable;
    }
    return httpStatus::kInternalServerError;
}

// How many header fields of that name (in any letter case) the request has; the values of the
// first of them fill `values`.
std::size_t headerValues(const httplib_request_info& request, std::string_view name,
                         std::span<std::string_view> values) {
    std::size_t count = 0;
    for (int i = 0; i < request.num_headers; ++i) {
        const httplib_header& header = request.http_headers[i];
        if (korvane::text::equalIgnoringCase(header.name, name)) {
            if (count < values.size())
                values[count] = header.value;
            ++count;
        }
    }
    return count;
}

// Whether the request's path is the one configured for a reserved page ("" for none).
bool isPage(const httplib_request_info& request, std::string_view page) {
    return !page.empty() && request.local_uri != nullptr && page == request.local_uri;
}

// The reserved pages are read, with GET or HEAD, never written.
void checkPageMethod(std::string_view method) {
    if (method != "GET" && method != "HEAD")
        throw HttpError(httpStatus::kMethodNotAllowed,
                        "Request method \"" + std::string(method) + "\" is not allowed here",
                        "Allow: GET, HEAD");
}

// For load balancers, without credentials: whether the Server can judge tokens (it has keys),
// and nothing else. Answering at all shows that it listens.
AnswerRecord answerHealth(const ServerConfiguration& configuration, httplib_connection* connection,
                          std::string_view method, std::string_view corsHeaders) {
    checkPageMethod(method);
    const KeySourceHealth* keys = configuration.authenticationProvider->keySource();
    const bool ready = keys == nullptr || keys->keys() > 0;
    const HttpResponse response{.status = ready ? httpStatus::kOk : httpStatus::kServiceUnavailable,
                                .body = ready ? "ready\n" : "no keys\n",
                                .contentType = kPlainText,
                                .extraHeaders = kCacheControl,
                                .omitBody = method == "HEAD",
                                .corsHeaders = corsHeaders};
    return {httpStatus::codeOf(response.status), writeResponse(connection, response)};
}

// The metrics page, after the request's credentials and access have been checked like those of
// any read.
void answerMetrics(const RequestContext& request) {
    const std::string_view method = request.info.request_method;
    checkPageMethod(method);
    checkEndpointAccess(request, AccessKind::read);
    httplib_stats stats{};
    const bool known = request.kit != nullptr && httplib_get_stats(request.kit, &stats) == 0;
    const std::string page =
        metricsPage(request.configuration, known ? &stats : nullptr, processFigures());
    writeResponse(request, HttpResponse{.status = httpStatus::kOk,
                                        .body = page,
                                        .contentType = kMetricsContentType,
                                        .extraHeaders = kCacheControl,
                                        .omitBody = method == "HEAD",
                                        .corsHeaders = request.corsHeaders});
}

// The Server's description for the request's token, checked like any read. Built in the kit's
// answer, so that it counts against the kit's bounds as it grows; a HEAD builds nothing.
void answerDescription(const RequestContext& request) {
    const std::string_view method = request.info.request_method;
    checkPageMethod(method);
    checkEndpointAccess(request, AccessKind::read);
    static const Principal kNobody;
    std::array<std::string_view, 1> host;
    headerValues(request.info, "Host", host);
    std::optional<StringOutputStream> made;
    if (method != "HEAD") {
        try {
            const Description description(
                request.configuration, request.principal != nullptr ? *request.principal : kNobody);
            description.write(
                made.emplace(request.connection, kResponseHeadroom + request.corsHeaders.size(),
                             StringOutputStream::kLargestSize, description.expectedSize()),
                host[0]);
        } catch (const StringOutputStream::AnswerRefused& error) {
            // The kit has answered 503 itself; this only records it.
            throw HttpError(httpStatus::kServiceUnavailable, error.what(), "");
        }
    }
    const HttpResponse response{.status = httpStatus::kOk,
                                .body = made ? made->written() : std::string_view(),
                                .contentType = kJsonContentType,
                                .extraHeaders = kDescriptionCacheControl,
                                .omitContentLength = !made,
                                .omitBody = !made,
                                .corsHeaders = request.corsHeaders};
    if (made)
        writeResponse(request, response, made->front(), made->inAnswer());
    else
        writeResponse(request, response);
}

// What handleRequest learns of a request on its way, for the figures and the access log.
struct Outcome {
    AnswerRecord answer;
    std::optional<AuthenticationError::Reason> refusal;
    // The token's "sub" when it passed; taken only for the access log.
    std::string subject;
};

// A browser asks whether a page of another origin may send a request (OPTIONS with Origin and
// Access-Control-Request-Method). It sends no credentials with that question, so the answer
// comes from the policy alone, before authentication and without touching any endpoint.
AnswerRecord answerPreflight(const CorsPolicy& cors, std::string_view origin,
                             const httplib_request_info& request, httplib_connection* connection) {
    if (!cors.allows(origin))
        throw HttpError(
            httpStatus::kForbidden,
            "cross-origin requests from \"" + std::string(origin) + "\" are not allowed", "");
    std::array<std::string_view, 1> method;
    if (headerValues(request, "Access-Control-Request-Method", method) != 1 ||
        (method[0] != "GET" && method[0] != "HEAD" && method[0] != "POST"))
        throw HttpError(httpStatus::kForbidden,
                        "cross-origin requests with method \"" + std::string(method[0]) +
                            "\" are not allowed",
                        "");
    // The headers a page may send: the values of every Access-Control-Request-Headers field.
    std::array<std::string_view, 8> requested;
    const std::size_t count = std::min(
        headerValues(request, "Access-Control-Request-Headers", requested), requested.size());
    const std::string headers =
        cors.preflightHeaders(origin, std::span<const std::string_view>(requested.data(), count));
    const std::size_t bytes =
        writeResponse(connection, HttpResponse{.status = httpStatus::kNoContent,
                                               .extraHeaders = headers,
                                               .omitContentLength = true});
    return {httpStatus::codeOf(httpStatus::kNoContent), bytes};
}

// Answers the request (handleRequest without the counting), filling in the outcome.
int answerRequest(const ServerConfiguration& configuration, httplib_connection* connection,
                  const httplib_context* kit, RouteStep step, Outcome& outcome) {
    bool isHead = false;
    // Sent with every answer once the request is known to come from a page of an allowed origin.
    std::string corsHeaders;
    const auto answerError = [&](std::string_view status, std::string_view body,
                                 std::string_view extraHeaders) {
        outcome.answer = {httpStatus::codeOf(status),
                          writeResponse(connection, HttpResponse{.status = status,
                                                                 .body = body,
                                                                 .contentType = kPlainText,
                                                                 .extraHeaders = extraHeaders,
                                                                 .omitBody = isHead,
                                                                 .corsHeaders = corsHeaders})};
    };
    try {
        try {
            const httplib_request_info* requestInformation = httplib_get_request_info(connection);
            if (requestInformation == nullptr)
                throw std::logic_error("could not get HTTP request information");
            const std::string_view method = requestInformation->request_method;
            isHead = method == "HEAD";

            if (const CorsPolicy& cors = configuration.cors; cors.enabled()) {
                std::array<std::string_view, 1> origin;
                // A browser sends one Origin field; with more, no origin is allowed.
                const bool oneOrigin = headerValues(*requestInformation, "Origin", origin) == 1;
                if (method == "OPTIONS" && oneOrigin &&
                    headerValues(*requestInformation, "Access-Control-Request-Method", {}) > 0) {
                    outcome.answer =
                        answerPreflight(cors, origin[0], *requestInformation, connection);
                    return 1;
                }
                if (oneOrigin && cors.allows(origin[0]))
                    corsHeaders = cors.answerHeaders(origin[0]);
            }

            if (isPage(*requestInformation, configuration.healthPath)) {
                outcome.answer = answerHealth(configuration, connection, method, corsHeaders);
                return 1;
            }

            RequestContext request{configuration, connection, *requestInformation, corsHeaders};
            request.kit = kit;
            request.answer = &outcome.answer;
            // Charged once, when it is first shown: on its head or, not shown there, whole.
            request.budgetCharged =
                step == RouteStep::answer && httplib_head_checked(connection) != 0;
            request.budgetClient = clientAddress(httplib_get_client(connection));
            const auto refusedByBudget = [&] {
                outcome.refusal = AuthenticationError::Reason::budget;
                auditBudgetRefusal(request);
            };
            std::optional<Principal> principal;
            try {
                // Authentication comes first: without valid credentials nothing else is revealed.
                principal.emplace(checkRequestAuthorization(
                    *configuration.authenticationProvider, *requestInformation,
                    httplib_get_client_certificate(connection).sha256_thumbprint));
                request.principal = &*principal;
                // The kit bounds what one token's connections hold together, apart from others.
                // A view of the whole claim text, which lives with `principal`, so it ends in NUL.
                const std::string_view subject = principal->textClaim("sub");
                if (!subject.empty())
                    httplib_set_client(connection, subject.data());
                if (configuration.accessLog)
                    outcome.subject = subject;
                // Past the token check, before anything else: a client past its budget reaches
                // no element.
                if (configuration.requestBudget &&
                    configuration.requestBudget->settings().by == RequestBudget::Key::subject &&
                    !subject.empty())
                    request.budgetClient = subject;
                chargeRequestBudget(request);
                routeRequest(request, step);
                // Passed the access rules: the kit keeps the connection at its cap when the answer
                // is below 400.
                httplib_set_authorized(connection);
                // Passed every check on its head, and needs more than its head to be answered: its
                // body and a callback slot come next.
                if (step == RouteStep::check && outcome.answer.status == 0)
                    return 0;
            } catch (const BudgetExceeded&) {
                refusedByBudget();
                throw;
            } catch (const AuthenticationError& error) {
                // A request whose token did not pass is charged to its address: one that keeps
                // sending bad tokens is told to wait like any other client.
                if (request.principal == nullptr) {
                    try {
                        chargeRequestBudget(request);
                    } catch (const BudgetExceeded&) {
                        refusedByBudget();
                        throw;
                    }
                }
                outcome.refusal = error.reason;
                // A token refused by the claim rules is named by its claims.
                if (request.principal == nullptr)
                    request.principal = error.principal.get();
                auditAuthenticationRefusal(request, error);
                throw;
            }
        } catch (const BodyPending&) {
            // Checked on its head: the kit reads the body and asks again.
            return 0;
        } catch (const AuthenticationError& error) {
            // The request has asked for the missing keys (or one did less than 30 s ago): a
            // fetch ends within about 10 s.
            const std::string headers =
                error.kind == AuthenticationError::Kind::unavailable
                    ? "Retry-After: " + std::to_string(kRetryAfterWithoutKeys.count()) + "\r\n" +
                          error.challenge
                    : error.challenge;
            answerError(statusOf(error.kind), error.message(), headers);
        } catch (const BudgetExceeded& exceeded) {
            answerError(httpStatus::kTooManyRequests,
                        "too many requests: the client's request budget is spent",
                        "Retry-After: " + std::to_string(exceeded.retryAfter.count()));
        } catch (const HttpError& error) {
            answerError(error.status, error.message, error.extraHeaders);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& error) {
            answerError(httpStatus::kInternalServerError, internalErrorText(error.what()), {});
        } catch (...) {
            answerError(httpStatus::kInternalServerError, internalErrorText({}), {});
        }
    } catch (const std::bad_alloc&) {
        // Short of memory, here or for the error response: the kit answers 503 with what it made
        // up front, or closes the connection.
        throw;
    } catch (...) {
        // Not even the error response could be made: the client gets none.
    }
    return 1;
}

// Counts the answered request and writes its access log line, whose duration runs from `start`.
void recordAnswer(const ServerConfiguration& configuration, httplib_connection* connection,
                  const Outcome& outcome, std::chrono::steady_clock::time_point start) {
    const httplib_request_info* info = httplib_get_request_info(connection);
    const std::string_view method = info != nullptr ? info->request_method : "";
    configuration.metrics.answered(methodClassOf(method, info != nullptr && isBatchUrl(*info)),
                                   outcome.answer.status);
    if (outcome.refusal)
        configuration.metrics.refused(*outcome.refusal);
    if (configuration.accessLog && info != nullptr) {
        const httplib_client_certificate certificate = httplib_get_client_certificate(connection);
        configuration.accessLog->write(
            {.client = httplib_get_client(connection),
             .method = method,
             .path = info->local_uri != nullptr ? info->local_uri : "",
             .query = info->query_string != nullptr ? info->query_string : "",
             .status = outcome.answer.status,
             .bytes = outcome.answer.bytes,
             .duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now() - start),
             .subject = outcome.subject,
             .refusal = outcome.refusal ? refusalReasonLabel(*outcome.refusal) : "",
             .certificateSubject = {certificate.subject, certificate.subject_length},
             .certificateThumbprint = {certificate.sha256_thumbprint,
                                       certificate.sha256_thumbprint_length}});
    }
}

} // namespace

int handleRequest(const ServerConfiguration& configuration, httplib_connection* connection,
                  const httplib_context* kit, RouteStep step) {
    // The kit measures each request for the duration histogram; the clock is read here only for
    // the access log, whose line gives the service's own time.
    const auto start = configuration.accessLog ? std::chrono::steady_clock::now()
                                               : std::chrono::steady_clock::time_point();
    Outcome outcome;
    const int answered = answerRequest(configuration, connection, kit, step, outcome);
    if (answered != 0)
        recordAnswer(configuration, connection, outcome, start);
    return answered;
}

Principal checkRequestAuthorization(const AbstractAuthenticationProvider& provider,
                                    const httplib_request_info& request,
                                    std::string_view clientThumbprint) {
    // A second field is refused whatever it holds, so no more are looked at.
    std::array<std::string_view, 2> values;
    const std::size_t count =
        std::min(headerValues(request, "Authorization", values), values.size());
    return checkAuthorization(provider, std::span<const std::string_view>(values.data(), count),
                              clientThumbprint);
}

void routeRequest(const RequestContext& request, RouteStep step) {
    const ServerConfiguration& configuration = request.configuration;
    const httplib_request_info& info = request.info;
    const std::string_view method = info.request_method;
    if (isPage(info, configuration.metricsPath)) {
        // It needs nothing of the host, so a scrape never waits for a callback slot.
        answerMetrics(request);
        return;
    }
    if (isBatchWriteUrl(info)) {
        handleBatchWrite(request);
        return;
    }
    if (isPage(info, configuration.descriptionPath)) {
        answerDescription(request);
        return;
    }
    const bool batch = isBatchUrl(info);
    if (method == "POST") {
        if (batch) {
            const std::string directory = resolveBodyBatchDirectory(configuration, info);
            // A token that may read nothing there is refused before its body travels.
            checkBatchDirectoryAccess(request, directory);
            handleBatchPost(request, directory);
        } else {
            checkEndpointAccess(request, AccessKind::write);
            handleWrite(request, beforeWrite(request, [&]() -> const Endpoint& {
                            return resolveEndpoint(configuration, info, Endpoint::kWritable);
                        }));
        }
        return;
    }
    const bool isHead = method == "HEAD";
    if (method != "GET" && !isHead)
        throw HttpError(httpStatus::kNotImplemented,
                        "Request method \"" + std::string(method) +
                            "\" is not supported by the Korvane web service",
                        "");
    if (!batch)
        checkEndpointAccess(request, AccessKind::read);
    const ReadTarget target =
        batch ? ReadTarget(resolveAccessibleQueryBatch(request))
              : ReadTarget(std::cref(resolveEndpoint(configuration, info, Endpoint::kReadable)));
    // A batch counts one request per endpoint it names.
    if (const auto* entries = std::get_if<std::vector<BatchEntry>>(&target);
        entries != nullptr && !entries->empty())
        addToRequestBudget(request, entries->size() - 1, true);
    if (step == RouteStep::check)
        return;
    if (isHead)
        writeResponse(request, HttpResponse{.status = httpStatus::kOk,
                                            .contentType = kJsonContentType,
                                            .extraHeaders = kCacheControl,
                                            .omitContentLength = true,
                                            .omitBody = true,
                                            .corsHeaders = request.corsHeaders});
    else
        writeReadResponse(request, target);
}

void writeResponse(const RequestContext& request, const HttpResponse& response,
                   std::span<char> front, bool inAnswer) {
    const std::size_t bytes = writeResponse(request.connection, response, front, inAnswer);
    if (request.answer != nullptr)
        *request.answer = {httpStatus::codeOf(response.status), bytes};
}

std::size_t writeResponse(httplib_connection* connection, const HttpResponse& response,
                          std::span<char> front, bool inAnswer) {
    char length[kMaxFormattedLength<std::uint64_t>];
    const std::string_view contentLength(
        length, formatNumber<char>(length, static_cast<std::uint64_t>(response.body.size())));

    const std::size_t headSize = 128 + response.extraHeaders.size() + response.corsHeaders.size() +
                                 response.contentType.size();
    const bool inPlace =
        !response.omitBody && !front.empty() && front.data() + front.size() == response.body.data();
    std::string bytes;
    bytes.reserve(headSize + (response.omitBody || inPlace ? 0 : response.body.size()));
    bytes.append("HTTP/1.1 ").append(response.status).append(kCrLf);
    if (!response.extraHeaders.empty())
        bytes.append(response.extraHeaders).append(kCrLf);
    if (!response.corsHeaders.empty())
        bytes.append(response.corsHeaders).append(kCrLf);
    if (!response.omitContentLength)
        bytes.append("Content-Length: ").append(contentLength).append(kCrLf);
    if (!response.contentType.empty())
        bytes.append("Content-Type: ").append(response.contentType).append(kCrLf);
    bytes.append(kCrLf);
    // A client that has gone away simply loses the response.
    if (inPlace && bytes.size() <= front.size()) {
        char* const start = front.data() + front.size() - bytes.size();
        std::memcpy(start, bytes.data(), bytes.size());
        if (inAnswer)
            httplib_answer_send(connection, front.size() - bytes.size(),
                                front.size() + response.body.size());
        else
            httplib_write(nullptr, connection, start, bytes.size() + response.body.size());
        return bytes.size() + response.body.size();
    }
    if (inAnswer)
        throw std::logic_error("no room for the answer's head in front of its body");
    if (!response.omitBody)
        bytes.append(response.body);
    httplib_write(nullptr, connection, bytes.data(), bytes.size());
    return bytes.size();
}

} // namespace korvane::plugins::webService
