/*
 * Translates a response record into the kit's answer, sends it, and reports its status code and
 * size to the request's answer record.
 */
#include "http/HttpResponse.hpp"

#include "http/HttpStatus.hpp"
#include "libhttp/HttpsKit.hpp"

namespace korvane::plugins::webService {

void writeResponse(const RequestContext& request, const HttpResponse& response) {
    const std::size_t bytes = writeResponse(request.http, response);
    // The record is optional; without one the answer is sent all the same and its size is dropped.
    if (request.answer != nullptr)
        *request.answer = {httpStatus::codeOf(response.status), bytes};
}

std::size_t writeResponse(korvane::libhttp::Request& request, const HttpResponse& response) {
    const korvane::libhttp::Answer answer{.status = response.status,
                                          .headers = response.extraHeaders,
                                          .moreHeaders = response.corsHeaders,
                                          .contentLength = !response.omitContentLength,
                                          .contentType = response.contentType,
                                          .body = response.body,
                                          .omitBody = response.omitBody};
    // A client that has gone away simply loses the response; one the kit refuses for its bounds
    // gets the kit's 503 instead.
    request.answer(answer);
    // Computed from the answer, not from what reached the client. With omitBody and a body of 200
    // bytes, the head alone is counted, though its Content-Length says 200.
    return korvane::libhttp::headSize(answer) + (response.omitBody ? 0 : response.body.size());
}

} // namespace korvane::plugins::webService
