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
#include "http/LiveAnswer.hpp"
#include "http/MetricsPage.hpp"
#include "http/Read.hpp"
#include "http/RequestBudget.hpp"
#include "http/RequestMetrics.hpp"
#include "http/ServerConfiguration.hpp"
#include "http/StringOutputStream.hpp"
#include "http/Write.hpp"
#include "text/Ascii.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane::plugins::webService {

namespace {

constexpr std::string_view kPlainText = "text/plain;charset=utf-8";

// An exception without a text still gives a readable body: "internal error: Unknown exception".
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

// Whether the request's path is the one configured for a reserved page ("" for none).
bool isPage(const korvane::libhttp::Request& request, std::string_view page) {
    return !page.empty() && request.path() == page;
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
AnswerRecord answerHealth(const ServerConfiguration& configuration,
                          korvane::libhttp::Request& request, std::string_view corsHeaders) {
    const std::string_view method = request.method();
    checkPageMethod(method);
    const KeySourceHealth* keys = configuration.authenticationProvider->keySource();
    const bool ready = keys == nullptr || keys->keys() > 0;
    const HttpResponse response{.status = ready ? httpStatus::kOk : httpStatus::kServiceUnavailable,
                                .body = ready ? "ready\n" : "no keys\n",
                                .contentType = kPlainText,
                                .extraHeaders = kCacheControl,
                                .omitBody = method == "HEAD",
                                .corsHeaders = corsHeaders};
    return {httpStatus::codeOf(response.status), writeResponse(request, response)};
}

// The metrics page, after the request's credentials and access have been checked like those of
// any read (routeOnHead).
void answerMetrics(const RequestContext& request) {
    const std::string_view method = request.http.method();
    korvane::libhttp::Stats stats;
    const bool known = request.http.stats(stats);
    const std::string page =
        metricsPage(request.configuration, known ? &stats : nullptr, processFigures());
    writeResponse(request, HttpResponse{.status = httpStatus::kOk,
                                        .body = page,
                                        .contentType = kMetricsContentType,
                                        .extraHeaders = kCacheControl,
                                        .omitBody = method == "HEAD",
                                        .corsHeaders = request.corsHeaders});
}

// The Server's description for the request's token, checked on its head like any read. Built
// in the kit's answer, so that it counts against the kit's bounds as it grows; a HEAD builds
// nothing.
void answerDescription(const RequestContext& request) {
    static const Principal kNobody;
    const std::optional<std::string_view> host = request.http.headers().find("Host");
    std::optional<StringOutputStream> made;
    if (request.http.method() != "HEAD") {
        try {
            const Description description(
                request.configuration, request.principal != nullptr ? *request.principal : kNobody);
            description.write(
                made.emplace(&request.http, kResponseHeadroom + request.corsHeaders.size(),
                             StringOutputStream::kLargestSize, description.expectedSize()),
                host.value_or(std::string_view()));
        } catch (const StringOutputStream::AnswerRefused& error) {
            // The kit has answered 503 itself; this only records it.
            throw HttpError(httpStatus::kServiceUnavailable, error.what(), "");
        }
    }
    writeResponse(request, HttpResponse{.status = httpStatus::kOk,
                                        .body = made ? made->written() : std::string_view(),
                                        .contentType = kJsonContentType,
                                        .extraHeaders = kDescriptionCacheControl,
                                        .omitContentLength = !made,
                                        .omitBody = !made,
                                        .corsHeaders = request.corsHeaders});
}

// A refused request as it is answered: its status, the plain text of its body and the header
// lines that go with it (a challenge, Retry-After).
struct Refusal {
    std::string status;
    std::string message;
    std::string headers;
};

// The one place where what refused a request (thrown on its way) becomes its answer:
// AuthenticationError, BudgetExceeded and HttpError with their own status, anything else 500.
// std::bad_alloc is not among them: it goes on to the kit.
Refusal refusalOf(const std::exception_ptr& refused) {
    try {
        std::rethrow_exception(refused);
    } catch (const AuthenticationError& error) {
        // The request has asked for the missing keys (or one did less than 30 s ago): a fetch
        // ends within about 10 s.
        return {std::string(statusOf(error.kind)), std::string(error.message()),
                error.kind == AuthenticationError::Kind::unavailable
                    ? "Retry-After: " + std::to_string(kRetryAfterWithoutKeys.count()) + "\r\n" +
                          error.challenge
                    : error.challenge};
    } catch (const BudgetExceeded& exceeded) {
        return {std::string(httpStatus::kTooManyRequests),
                "too many requests: the client's request budget is spent",
                "Retry-After: " + std::to_string(exceeded.retryAfter.count())};
    } catch (const HttpError& error) {
        return {error.status, error.message, error.extraHeaders};
    } catch (const std::exception& error) {
        return {std::string(httpStatus::kInternalServerError), internalErrorText(error.what()), {}};
    } catch (...) {
        return {std::string(httpStatus::kInternalServerError), internalErrorText({}), {}};
    }
}

// What handleRequest learns of a request on its way, for the figures and the access log.
struct Outcome {
    AnswerRecord answer;
    std::optional<AuthenticationError::Reason> refusal;
    // What the check that refused the token said, for the access log.
    std::string refusalDetail;
    // The token's "sub" when it passed; taken only for the access log.
    std::string subject;
};

// What is decided on a request's head, kept with it (Request::keep) for when its body has come:
// its CORS lines, whom it comes from and whom it is charged to, and its route.
struct Decision final : korvane::libhttp::RequestState {
    std::string corsHeaders;
    std::optional<Principal> principal;
    // Views of the principal's claims, or of the kit's client text, which outlive the request.
    std::string_view subject;
    RequestBudget::Client budgetClient;
    Route route;
};

// A browser asks whether a page of another origin may send a request (OPTIONS with Origin and
// Access-Control-Request-Method). It sends no credentials with that question, so the answer
// comes from the policy alone, before authentication and without touching any endpoint.
AnswerRecord answerPreflight(const CorsPolicy& cors, std::string_view origin,
                             korvane::libhttp::Request& request) {
    if (!cors.allows(origin))
        throw HttpError(
            httpStatus::kForbidden,
            "cross-origin requests from \"" + std::string(origin) + "\" are not allowed", "");
    std::array<std::string_view, 1> method;
    if (request.headers().count("Access-Control-Request-Method", method) != 1 ||
        (method[0] != "GET" && method[0] != "HEAD" && method[0] != "POST"))
        throw HttpError(httpStatus::kForbidden,
                        "cross-origin requests with method \"" + std::string(method[0]) +
                            "\" are not allowed",
                        "");
    // The headers a page may send: the values of every Access-Control-Request-Headers field.
    std::array<std::string_view, 8> requested;
    const std::size_t count = std::min(
        request.headers().count("Access-Control-Request-Headers", requested), requested.size());
    const std::string headers =
        cors.preflightHeaders(origin, std::span<const std::string_view>(requested.data(), count));
    const std::size_t bytes = writeResponse(request, HttpResponse{.status = httpStatus::kNoContent,
                                                                  .extraHeaders = headers,
                                                                  .omitContentLength = true});
    return {httpStatus::codeOf(httpStatus::kNoContent), bytes};
}

// Answers the request (handleRequest without the counting), filling in the outcome.
korvane::libhttp::Next answerRequest(const ServerConfiguration& configuration,
                                     korvane::libhttp::Request& http, RouteStep step,
                                     Outcome& outcome) {
    using korvane::libhttp::Next;
    bool isHead = false;
    // Sent with every answer once the request is known to come from a page of an allowed origin.
    std::string ownCors;
    std::string_view corsHeaders;
    const auto answerError = [&](std::string_view status, std::string_view body,
                                 std::string_view extraHeaders) {
        outcome.answer = {httpStatus::codeOf(status),
                          writeResponse(http, HttpResponse{.status = status,
                                                           .body = body,
                                                           .contentType = kPlainText,
                                                           .extraHeaders = extraHeaders,
                                                           .omitBody = isHead,
                                                           .corsHeaders = corsHeaders})};
    };
    try {
        try {
            const std::string_view method = http.method();
            isHead = method == "HEAD";

            Decision* kept = static_cast<Decision*>(http.kept());
            if (kept != nullptr && step == RouteStep::answer) {
                // Judged on its head, its body come since: answered as decided then.
                corsHeaders = kept->corsHeaders;
                RequestContext request{configuration, http, corsHeaders};
                request.answer = &outcome.answer;
                request.principal = kept->principal ? &*kept->principal : nullptr;
                request.budgetClient = kept->budgetClient;
                request.budgetCharged = true;
                outcome.subject = kept->subject;
                return answerRoute(request, kept->route);
            }

            if (const CorsPolicy& cors = configuration.cors; cors.enabled()) {
                std::array<std::string_view, 1> origin;
                // A browser sends one Origin field; with more, no origin is allowed.
                const bool oneOrigin = http.headers().count("Origin", origin) == 1;
                if (method == "OPTIONS" && oneOrigin &&
                    http.headers().count("Access-Control-Request-Method") > 0) {
                    outcome.answer = answerPreflight(cors, origin[0], http);
                    return Next::answered;
                }
                if (oneOrigin && cors.allows(origin[0])) {
                    ownCors = cors.answerHeaders(origin[0]);
                    corsHeaders = ownCors;
                }
            }

            if (isPage(http, configuration.healthPath)) {
                outcome.answer = answerHealth(configuration, http, corsHeaders);
                return Next::answered;
            }

            auto decision = std::make_unique<Decision>();
            RequestContext request{configuration, http, corsHeaders};
            request.answer = &outcome.answer;
            // Charged once, when it is first shown: on its head or, not shown there, whole.
            request.budgetCharged = step == RouteStep::answer && http.headChecked();
            request.budgetClient = {.by = RequestBudget::Key::client,
                                    .name = clientAddress(http.client())};
            const auto refusedByBudget = [&] {
                outcome.refusal = AuthenticationError::Reason::budget;
                auditBudgetRefusal(request);
            };
            std::optional<Principal>& principal = decision->principal;
            try {
                // Authentication comes first: without valid credentials nothing else is revealed.
                principal.emplace(checkRequestAuthorization(*configuration.authenticationProvider,
                                                            http.headers(),
                                                            http.certificate().thumbprint));
                request.principal = &*principal;
                // The kit bounds what one token's connections hold together, apart from others.
                const std::string_view subject = principal->textClaim("sub");
                if (!subject.empty())
                    http.setClient(subject);
                if (configuration.accessLog)
                    outcome.subject = decision->subject = subject;
                // Past the token check, before anything else: a client past its budget reaches
                // no element.
                if (configuration.requestBudget &&
                    configuration.requestBudget->settings().by == RequestBudget::Key::subject &&
                    !subject.empty())
                    request.budgetClient = {.by = RequestBudget::Key::subject, .name = subject};
                chargeRequestBudget(request);
                decision->route = routeOnHead(request);
                // Passed the access rules: the kit keeps the connection at its cap when the answer
                // is below 400.
                http.grant();
                // The metrics page needs nothing of the host, so a scrape never waits for a slot.
                if (step == RouteStep::answer || decision->route.kind == Route::Kind::metrics)
                    return answerRoute(request, decision->route);
                // Passed every check on its head: its body and a callback slot come next, and
                // what was decided here goes with it.
                decision->corsHeaders = std::move(ownCors);
                decision->budgetClient = request.budgetClient;
                http.keep(std::move(decision));
                return Next::readBody;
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
                if (configuration.accessLog)
                    outcome.refusalDetail = error.detail;
                // A token refused by the claim rules is named by its claims.
                if (request.principal == nullptr)
                    request.principal = error.principal.get();
                auditAuthenticationRefusal(request, error);
                throw;
            }
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            const Refusal refusal = refusalOf(std::current_exception());
            answerError(refusal.status, refusal.message, refusal.headers);
        }
    } catch (const std::bad_alloc&) {
        // Short of memory, here or for the error response: the kit answers 503 with what it made
        // up front, or closes the connection.
        throw;
    } catch (...) {
        // Not even the error response could be made: the client gets none.
    }
    return Next::answered;
}

// Counts the answered request and writes its access log line, whose duration runs from `start`;
// a stream's line is written when it ends.
void recordAnswer(const ServerConfiguration& configuration, const korvane::libhttp::Request& http,
                  const Outcome& outcome, std::chrono::steady_clock::time_point start,
                  bool streaming) {
    const std::string_view method = http.method();
    configuration.metrics.answered(methodClassOf(method, isBatchUrl(http.head())),
                                   outcome.answer.status);
    if (outcome.refusal)
        configuration.metrics.refused(*outcome.refusal);
    if (configuration.accessLog && !streaming) {
        const korvane::libhttp::ClientCertificate& certificate = http.certificate();
        configuration.accessLog->write(
            {.client = http.client(),
             .method = method,
             .path = http.path().value_or(""),
             .query = http.query().value_or(""),
             .status = outcome.answer.status,
             .bytes = outcome.answer.bytes,
             .duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now() - start),
             .subject = outcome.subject,
             .refusal = outcome.refusal ? refusalReasonLabel(*outcome.refusal) : "",
             .detail = outcome.refusalDetail,
             .certificateSubject = certificate.subject,
             .certificateThumbprint = certificate.thumbprint});
    }
}

} // namespace

korvane::libhttp::Next handleRequest(const ServerConfiguration& configuration,
                                     korvane::libhttp::Request& request, RouteStep step) {
    // The kit measures each request for the duration histogram; the clock is read here only for
    // the access log, whose line gives the service's own time.
    const auto start = configuration.accessLog ? std::chrono::steady_clock::now()
                                               : std::chrono::steady_clock::time_point();
    Outcome outcome;
    const korvane::libhttp::Next next = answerRequest(configuration, request, step, outcome);
    if (next == korvane::libhttp::Next::answered || next == korvane::libhttp::Next::streaming)
        recordAnswer(configuration, request, outcome, start,
                     next == korvane::libhttp::Next::streaming);
    return next;
}

Principal checkRequestAuthorization(const AbstractAuthenticationProvider& provider,
                                    const korvane::libhttp::Headers& headers,
                                    std::string_view clientThumbprint) {
    // A second field is refused whatever it holds, so no more are looked at.
    std::array<std::string_view, 2> values;
    const std::size_t count = std::min(headers.count("Authorization", values), values.size());
    return checkAuthorization(provider, std::span<const std::string_view>(values.data(), count),
                              clientThumbprint);
}

Route routeOnHead(const RequestContext& request) {
    const ServerConfiguration& configuration = request.configuration;
    const korvane::libhttp::RequestHead& info = request.http.head();
    const std::string_view method = info.method;
    if (isPage(request.http, configuration.metricsPath)) {
        checkPageMethod(method);
        checkEndpointAccess(request, AccessKind::read);
        return {.kind = Route::Kind::metrics};
    }
    if (isBatchWriteUrl(info)) {
        if (method != "POST")
            throw HttpError(httpStatus::kMethodNotAllowed, "a batch write is sent with POST",
                            "Allow: POST");
        checkAnnouncedLength(info.contentLength);
        std::string directory =
            beforeWrite(request, [&] { return resolveBodyBatchDirectory(configuration, info); });
        // A token that may write nothing there is refused before its body travels.
        checkBatchDirectoryAccess(request, directory, AccessKind::write);
        return {.kind = Route::Kind::batchWrite, .directory = std::move(directory)};
    }
    if (isPage(request.http, configuration.descriptionPath)) {
        checkPageMethod(method);
        checkEndpointAccess(request, AccessKind::read);
        return {.kind = Route::Kind::description};
    }
    const bool batch = isBatchUrl(info);
    if (method == "POST") {
        checkAnnouncedLength(info.contentLength);
        if (batch) {
            std::string directory = resolveBodyBatchDirectory(configuration, info);
            // A token that may read nothing there is refused before its body travels.
            checkBatchDirectoryAccess(request, directory);
            return {.kind = Route::Kind::batchPost, .directory = std::move(directory)};
        }
        checkEndpointAccess(request, AccessKind::write);
        const Endpoint& endpoint = beforeWrite(request, [&]() -> const Endpoint& {
            return resolveEndpoint(configuration, info, Endpoint::kWritable);
        });
        return {.kind = Route::Kind::write, .endpoint = &endpoint};
    }
    const bool isHead = method == "HEAD";
    if (method != "GET" && !isHead)
        throw HttpError(httpStatus::kNotImplemented,
                        "Request method \"" + std::string(method) +
                            "\" is not supported by the Korvane web service",
                        "");
    if (!batch)
        checkEndpointAccess(request, AccessKind::read);
    ReadTarget target =
        batch ? ReadTarget(resolveAccessibleQueryBatch(request))
              : ReadTarget(std::cref(resolveEndpoint(configuration, info, Endpoint::kReadable)));
    // A batch counts one request per endpoint it names.
    if (const auto* entries = std::get_if<std::vector<BatchEntry>>(&target);
        entries != nullptr && !entries->empty())
        addToRequestBudget(request, entries->size() - 1, true);
    // Judged as the GET it is; only its answer differs.
    const bool stream =
        !isHead && configuration.liveStreams != nullptr && asksForEventStream(info.headers);
    return {.kind = isHead   ? Route::Kind::head
                    : stream ? Route::Kind::stream
                             : Route::Kind::read,
            .target = std::move(target)};
}

korvane::libhttp::Next answerRoute(const RequestContext& request, const Route& route) {
    switch (route.kind) {
    case Route::Kind::metrics:
        answerMetrics(request);
        break;
    case Route::Kind::head:
        writeResponse(request, HttpResponse{.status = httpStatus::kOk,
                                            .contentType = kJsonContentType,
                                            .extraHeaders = kCacheControl,
                                            .omitContentLength = true,
                                            .omitBody = true,
                                            .corsHeaders = request.corsHeaders});
        break;
    case Route::Kind::read:
        writeReadResponse(request, *route.target);
        break;
    case Route::Kind::stream:
        return answerLiveStream(request, *route.target);
    case Route::Kind::write:
        handleWrite(request, *route.endpoint);
        break;
    case Route::Kind::batchPost:
        handleBatchPost(request, route.directory);
        break;
    case Route::Kind::batchWrite:
        handleBatchWrite(request, route.directory);
        break;
    case Route::Kind::description:
        answerDescription(request);
        break;
    }
    return korvane::libhttp::Next::answered;
}

void routeRequest(const RequestContext& request) {
    answerRoute(request, routeOnHead(request));
}

} // namespace korvane::plugins::webService
