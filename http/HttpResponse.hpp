#pragma once

#include "http/RequestContext.hpp"

#include <cstddef>
#include <string_view>

namespace korvane::plugins::webService {

// One response as `writeResponse` sends it; a plain record built on the
// stack by each responder, its fields named where it is made. It refers to text owned by the
// caller.
//
//     writeResponse(request, HttpResponse{.status = httpStatus::kOk,
//                                            .body = json,
//                                            .contentType = kJsonContentType,
//                                            .extraHeaders = kCacheControl});
struct HttpResponse {
    std::string_view status = {};       // status line text after "HTTP/1.1 ", e.g. "200 OK"
    std::string_view body = {};         // body bytes; may be empty
    std::string_view contentType = {};  // value of the Content-Type header; empty: no such header
    std::string_view extraHeaders = {}; // CR LF separated header lines without a final CR LF
    bool omitContentLength = false;
    bool omitBody = false; // headers only; Content-Length still gives the size of `body`
    std::string_view corsHeaders = {}; // for a page of an allowed origin, as extraHeaders
};

// Room kept in front of a response body built in place: enough for the head of every
// successful read, so that writeResponse puts the head there and sends both without copying.
inline constexpr std::size_t kResponseHeadroom = 256;

// Header values shared by the successful reads (GET, HEAD and batch reads).
inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kCacheControl = "Cache-Control: private, no-cache, max-age=0";

// Hands the response to the kit, which frames it; a body made in the request's answer space
// (Request::answerSpace) with room in front for its head is sent from there. Returns the bytes of
// head and body.
std::size_t writeResponse(korvane::libhttp::Request& request, const HttpResponse& response);
// The same, recording the answer in the request's AnswerRecord.
void writeResponse(const RequestContext& request, const HttpResponse& response);

} // namespace korvane::plugins::webService
