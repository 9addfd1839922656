#pragma once

#include "libhttp/HttpsKit.hpp"
#include "libhttp/Status.hpp"

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The room for header lines in a request. A request whose header lines fill http_headers might
// have had more, so the kit refuses it (431): at most HTTPLIB_HEADER_ROOM - 1 reach the handler.
enum { HTTPLIB_HEADER_ROOM = 64 };

struct httplib_header {
    const char* name;
    const char* value;
};

// The request line and headers of one request as the parser left them, NUL-terminated in its
// buffer (libhttp::RequestHead says what each holds).
struct httplib_request_info {
    const char* request_method;
    const char* local_uri;    // NULL when the target is not a path
    const char* query_string; // NULL when absent
    long long content_length;
    int num_headers;
    struct httplib_header http_headers[HTTPLIB_HEADER_ROOM]; // in request order, duplicates kept
};

namespace korvane::libhttp {

// Why the kit answers a request itself instead of handing it on: the status line text after
// "HTTP/1.1 " and a short explanation that becomes the body.
struct Refusal {
    const char* status;
    std::string message;
    const char* headers = ""; // header lines to add, each with its "\r\n"
};

// A body beyond RequestParser::kBodyLimit, refused by the parser or, by its announced length, by
// the connection.
inline const Refusal kPayloadTooLarge{status::kPayloadTooLarge, std::string(kPayloadTooLargeText)};

// Parses one request from raw bytes, without any socket: first the head, which it checks and
// turns into the request record, then the body, which it decodes (chunked transfer coding
// removed) into the caller's buffer. It consumes exactly one request: on a persistent connection
// the bytes after it (a pipelined request) belong to a new parser.
//
//   RequestParser parser;
//   size_t used = parser.putHead(bytes);          // again with the rest while !headDone()
//   if (parser.refusal()) answer(*parser.refusal());
//   const httplib_request_info& info = parser.info();
//   used = parser.putBody(bytes, buffer, sizeof buffer, produced);
//   if (parser.bodyDone() && parser.keepAlive()) next request: a new parser
class RequestParser final : private boost::beast::http::basic_parser<true> {
public:
    static constexpr std::size_t kHeadLimit = 16 * 1024;
    // A chunked body's chunk-size line, extensions included, and its trailer section: past these
    // the request is refused, so that a line or a field that never ends holds no more.
    static constexpr std::size_t kChunkLineLimit = 4096;
    static constexpr std::size_t kTrailerLimit = kHeadLimit;
    static constexpr int kHeaderLimit = HTTPLIB_HEADER_ROOM - 1;
    // Decoded body bytes, and of a chunked body its chunk-size lines (extensions included) too:
    // framing costs like the body it carries, so that it cannot stream without end.
    static constexpr std::uint64_t kBodyLimit = libhttp::kBodyLimit;

    RequestParser();

    // Takes the bytes received so far that the parser has not consumed; returns how many it
    // consumed. Empty lines (CRLF or a bare LF) before the request line are consumed and ignored;
    // they count against kHeadLimit. The head itself must be presented whole: until it is
    // complete none of it is consumed.
    std::size_t putHead(std::string_view bytes);
    bool headDone() const { return headDone_; }

    // Once headDone(): whether the connection may carry another request after this one. Only an
    // HTTP/1.1 request keeps it, and only when no Connection header line names "close". An
    // HTTP/1.0 request never does (its "keep-alive" is not honoured; with Transfer-Encoding its
    // framing is faulty besides), nor does a refused one.
    bool keepAlive() const { return headDone_ && !refused_ && version_ == 11 && !closeAsked_; }

    // Set once the request is refused; it then takes no more bytes.
    const Refusal* refusal() const { return refused_ ? &refusal_ : nullptr; }

    // The record of a complete head; its texts live as long as the parser.
    const httplib_request_info& info() const { return info_; }
    bool expectsContinue() const { return expectsContinue_; }

    // Decodes body bytes into out (size bytes at most); produced tells how many landed there.
    // Returns how many input bytes were consumed. The bytes left unconsumed while a chunk-size
    // line or the trailer section is incomplete stay within kChunkLineLimit and kTrailerLimit:
    // past them the request is refused.
    std::size_t putBody(std::string_view bytes, char* out, std::size_t size, std::size_t& produced);
    bool bodyDone() const { return is_done(); }
    // The decoded body bytes produced so far, framing not included: what a body's rate counts.
    std::uint64_t bodyBytes() const { return bodyBytes_; }

private:
    std::size_t put(std::string_view bytes);
    // Refuses a chunked body whose unconsumed bytes, waiting for a line end, pass their limit.
    void boundPending(std::string_view pending);
    void refuse(const char* status, std::string message);
    // Whether a Content-Length that the engine could not take is a number too large for it.
    static bool announcesTooMuch(std::string_view head);

    void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                         boost::beast::string_view target, int version,
                         boost::beast::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int,
                          boost::beast::error_code& ec) override;
    void on_field_impl(boost::beast::http::field field, boost::beast::string_view name,
                       boost::beast::string_view value, boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&,
                           boost::beast::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                              boost::beast::error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::beast::error_code& ec) override;
    void on_finish_impl(boost::beast::error_code&) override {}

    // Offsets into text_ of one header line's name and value.
    struct Field {
        std::size_t name;
        std::size_t value;
    };

    std::size_t keep(std::string_view text);

    std::string text_; // every text of the record, each ended by a NUL
    std::size_t method_ = 0;
    std::size_t localUri_ = std::string::npos;
    std::size_t query_ = std::string::npos;
    std::vector<Field> fields_;
    int version_ = 0;
    int hosts_ = 0;
    int contentLengths_ = 0;
    std::size_t trailerBytes_ = 0;
    std::uint64_t bodyBytes_ = 0;
    std::uint64_t chunkedCost_ = 0; // chunk sizes and chunk-size lines so far
    std::size_t emptyLines_ = 0;    // bytes of the empty lines skipped before the request line
    bool closeAsked_ = false;
    bool expectsContinue_ = false;
    bool headDone_ = false;
    bool refused_ = false;
    bool needMore_ = false; // the last put stopped for want of input
    Refusal refusal_{};
    httplib_request_info info_{};

    // The caller's buffer while putBody runs.
    char* out_ = nullptr;
    std::size_t room_ = 0;
};

// The local path of an origin-form target's path part: percent-decoded, runs of slashes
// collapsed, "." and ".." segments removed. False when the decoded path would hold a NUL.
// Lenient ('%' without two hex digits stays), as servers take paths; batch names are strict.
bool normalisePath(std::string_view raw, std::string& path);

} // namespace korvane::libhttp
