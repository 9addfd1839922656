#include "http/Dispatch.hpp"

#include "auth/AuthenticationError.hpp"
#include "auth/Authorization.hpp"
#include "http/BodyReader.hpp"
#include "http/EndpointResolution.hpp"
#include "http/HttpError.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpStatus.hpp"
#include "http/Read.hpp"
#include "http/ServerConfiguration.hpp"
#include "http/Write.hpp"
#include "libhttp/libhttp.h"
#include "text/Ascii.hpp"

#include <korvane/utils/numeric/format_number.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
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
    }
    return httpStatus::kInternalServerError;
}

} // namespace

int handleRequest(const ServerConfiguration& configuration, const httplib_context* context,
                  httplib_connection* connection) {
    bool isHead = false;
    const auto answerError = [&](std::string_view status, std::string_view body,
                                 std::string_view extraHeaders) {
        writeResponse(context, connection,
                      HttpResponse{status, body, kPlainText, extraHeaders, false, isHead});
    };
    try {
        try {
            const httplib_request_info* requestInformation = httplib_get_request_info(connection);
            if (requestInformation == nullptr)
                throw std::logic_error("could not get HTTP request information");
            const std::string_view method = requestInformation->request_method;
            isHead = method == "HEAD";

            // Authentication comes first: without valid credentials nothing else is revealed.
            checkRequestAuthorization(*configuration.authenticationProvider, *requestInformation);

            const RequestContext request{configuration, context, connection, *requestInformation};
            if (method == "POST") {
                handlePost(request);
            } else if (method == "GET") {
                handleGet(request);
            } else if (isHead) {
                resolveReadTarget(request);
                writeResponse(
                    context, connection,
                    HttpResponse{httpStatus::kOk, {}, kJsonContentType, kCacheControl, true, true});
            } else {
                throw HttpError(httpStatus::kNotImplemented,
                                "Request method \"" + std::string(method) +
                                    "\" is not supported by the Korvane web service",
                                "");
            }
        } catch (const BodyPending&) {
            // Checked on its head: the kit reads the body and asks again.
            return 0;
        } catch (const AuthenticationError& error) {
            answerError(statusOf(error.kind), error.message(), error.challenge);
        } catch (const HttpError& error) {
            answerError(error.status, error.message, error.extraHeaders);
        } catch (const std::exception& error) {
            answerError(httpStatus::kInternalServerError, internalErrorText(error.what()), {});
        } catch (...) {
            answerError(httpStatus::kInternalServerError, internalErrorText({}), {});
        }
    } catch (...) {
        // Not even the error response could be made (out of memory): the client gets none.
    }
    return 1;
}

void checkRequestAuthorization(const AbstractAuthenticationProvider& provider,
                               const httplib_request_info& request) {
    // A second field is refused whatever it holds, so no more are collected.
    std::array<std::string_view, 2> values;
    std::size_t count = 0;
    for (int i = 0; i < request.num_headers && count < values.size(); ++i) {
        const httplib_header& header = request.http_headers[i];
        if (korvane::text::equalIgnoringCase(header.name, "Authorization")) {
            values[count++] = header.value;
        }
    }
    checkAuthorization(provider, std::span<const std::string_view>(values.data(), count));
}

void writeResponse(const httplib_context* context, httplib_connection* connection,
                   const HttpResponse& response, std::span<char> front) {
    char length[kMaxFormattedLength<std::uint64_t>];
    const std::string_view contentLength(
        length, formatNumber<char>(length, static_cast<std::uint64_t>(response.body.size())));

    const std::size_t headSize = 128 + response.extraHeaders.size() + response.contentType.size();
    const bool inPlace =
        !response.omitBody && !front.empty() && front.data() + front.size() == response.body.data();
    std::string bytes;
    bytes.reserve(headSize + (response.omitBody || inPlace ? 0 : response.body.size()));
    bytes.append("HTTP/1.1 ").append(response.status).append(kCrLf);
    if (!response.extraHeaders.empty())
        bytes.append(response.extraHeaders).append(kCrLf);
    if (!response.omitContentLength)
        bytes.append("Content-Length: ").append(contentLength).append(kCrLf);
    if (!response.contentType.empty())
        bytes.append("Content-Type: ").append(response.contentType).append(kCrLf);
    bytes.append(kCrLf);
    // A client that has gone away simply loses the response.
    if (inPlace && bytes.size() <= front.size()) {
        char* const start = front.data() + front.size() - bytes.size();
        std::memcpy(start, bytes.data(), bytes.size());
        httplib_write(context, connection, start, bytes.size() + response.body.size());
        return;
    }
    if (!response.omitBody)
        bytes.append(response.body);
    httplib_write(context, connection, bytes.data(), bytes.size());
}

} // namespace korvane::plugins::webService
