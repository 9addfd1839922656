#include "server/Server.hpp"

#include "http/HttpError.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpStatus.hpp"
#include "libhttp/libhttp.h"

#include <korvane/utils/numeric/format_number.hpp>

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
                    HttpResponse{httpStatus::kOk, {}, kJsonContentType, kCacheControl, true, true});
            } else {
                throw HttpError(httpStatus::kNotImplemented,
                                "Request method \"" + std::string(method) +
                                    "\" is not supported by the Korvane web service",
                                "");
            }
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

void Server::writeResponse(const httplib_context* context, httplib_connection* connection,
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
