#include "server/Server.hpp"

#include "http/HttpError.hpp"
#include "http/HttpResponse.hpp"
#include "libhttp/libhttp.h"

#include <korvane/utils/numeric/format_number.hpp>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane::plugins::webService {

namespace {

using korvane::utils::numeric::detail::formatNumber;
using korvane::utils::numeric::detail::kMaxFormattedLength;

constexpr std::string_view kPlainText = "text/plain;charset=utf-8";
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kInternalError = "500 Internal Server Error";

std::string internalErrorText(std::string_view message) {
    return "internal error: " + std::string(message.empty() ? "Unknown exception" : message);
}

} // namespace

int Server::handleRequest(const httplib_context* context, httplib_connection* connection) const {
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
            checkAuthorization(*requestInformation);

            if (method == "POST") {
                handlePost(context, connection, *requestInformation);
            } else if (method == "GET") {
                handleGet(context, connection, *requestInformation);
            } else if (isHead) {
                resolveReadTarget(context, connection, *requestInformation);
                writeResponse(
                    context, connection,
                    HttpResponse{"200 OK", {}, kJsonContentType, kCacheControl, true, true});
            } else {
                throw HttpError("501 Not implemented",
                                "Request method \"" + std::string(method) +
                                    "\" is not supported by the Korvane web service",
                                "");
            }
        } catch (const HttpError& error) {
            answerError(error.status, error.message, error.extraHeaders);
        } catch (const std::exception& error) {
            answerError(kInternalError, internalErrorText(error.what()), {});
        } catch (...) {
            answerError(kInternalError, internalErrorText({}), {});
        }
    } catch (...) {
        // Not even the error response could be made (out of memory): the client gets none.
    }
    return 1;
}

void Server::writeResponse(const httplib_context* context, httplib_connection* connection,
                           const HttpResponse& response) {
    char length[kMaxFormattedLength<std::uint64_t>];
    const std::string_view contentLength(
        length, formatNumber<char>(length, static_cast<std::uint64_t>(response.body.size())));

    std::string bytes;
    bytes.reserve(128 + response.extraHeaders.size() + response.contentType.size() +
                  (response.omitBody ? 0 : response.body.size()));
    bytes.append("HTTP/1.1 ").append(response.status).append(kCrLf);
    if (!response.extraHeaders.empty())
        bytes.append(response.extraHeaders).append(kCrLf);
    if (!response.omitContentLength)
        bytes.append("Content-Length: ").append(contentLength).append(kCrLf);
    if (!response.contentType.empty())
        bytes.append("Content-Type: ").append(response.contentType).append(kCrLf);
    bytes.append(kCrLf);
    if (!response.omitBody)
        bytes.append(response.body);
    // A client that has gone away simply loses the response.
    httplib_write(context, connection, bytes.data(), bytes.size());
}

} // namespace korvane::plugins::webService
