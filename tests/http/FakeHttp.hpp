#pragma once

// Stands in for the HTTPS kit in process, so request handling can be driven without sockets or
// TLS: a test builds a request with a scripted body, hands the connection to the code under test
// and reads back the bytes it wrote. Linked instead of the real kit (every libhttp.h function is
// defined here).
//
//     httplib_connection request("POST", "/plant/t", std::nullopt, R"({"value": 1})");
//     routeRequest(RequestContext{configuration, &request, request.info});
//     EXPECT_EQ(request.written, "HTTP/1.1 204 No Content\r\n\r\n");

#include <libhttp/libhttp.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct httplib_context {
    httplib_callbacks callbacks{};
    void* userData = nullptr;
    // What httplib_get_stats reports.
    httplib_stats stats{};
};

struct httplib_connection {
    // The body is announced with its Content-Length unless `announcedLength` says otherwise
    // (negative: none, as with chunked transfer coding).
    httplib_connection(std::string method, std::optional<std::string> uri,
                       std::optional<std::string> query, std::string body = {},
                       std::optional<long long> announcedLength = std::nullopt,
                       std::vector<std::pair<std::string, std::string>> headers = {});
    httplib_connection(const httplib_connection&) = delete;
    httplib_connection& operator=(const httplib_connection&) = delete;

    std::string method;
    std::optional<std::string> uri;
    std::optional<std::string> query;
    std::vector<std::pair<std::string, std::string>> headers;
    httplib_request_info info{};
    std::string client = "192.0.2.7:50312";
    // The client certificate's subject and thumbprint; empty: none.
    std::string certificateSubject;
    std::string certificateThumbprint;

    // Body bytes still to be read; each read returns at most `readChunk` of them (0: as many as
    // asked), then 0 at the end, or `endResult` there when it is set. A read in place takes all
    // of them, or gives `endResult` instead when it is set.
    std::string body;
    std::size_t readPosition = 0;
    std::size_t readChunk = 0;
    int endResult = 0;
    // Set once the handler has freed the body.
    bool bodyReleased = false;
    // Set once the handler has told that the request passed the access rules.
    bool authorized = false;
    // The client's name the handler gave, if any.
    std::string clientName;
    // The request is shown on its head alone, as the kit's check callback shows it: its body
    // cannot be read, and marking the connection says so.
    bool onHead = false;
    // The request was shown on its head before (httplib_head_checked).
    bool headChecked = false;
    // The length asked for by each read (by a read in place: what it took), in order.
    std::vector<std::size_t> readRequests;

    // The answer made in place (httplib_answer_space), which grows no larger than `answerRoom`;
    // what of it is sent counts as written.
    std::string answerSpace;
    // What the handler holds by httplib_hold, the most it held, and how much it may.
    std::size_t held = 0;
    std::size_t mostHeld = 0;
    std::size_t holdRoom = static_cast<std::size_t>(-1);
    std::size_t answerRoom = static_cast<std::size_t>(-1);
    // Everything written (unless `keepWritten` is false, as in memory benchmarks), its size and
    // how many writes it took.
    bool keepWritten = true;
    std::string written;
    std::size_t writtenSize = 0;
    int writes = 0;
};
