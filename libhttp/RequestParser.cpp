#include "libhttp/RequestParser.hpp"

#include "libhttp/Status.hpp"

#include "text/Ascii.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <limits>

namespace korvane::libhttp {

namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

std::string_view view(boost::beast::string_view text) {
    return {text.data(), text.size()};
}

// Whether a comma-separated list of tokens (a Connection header's value) holds `token`, compared
// without regard to case.
bool listHolds(std::string_view list, std::string_view token) {
    return korvane::text::anyListElement(list, [token](std::string_view element) {
        return korvane::text::equalIgnoringCase(element, token);
    });
}

const Refusal kChunkLineTooLong{status::kBadRequest, "chunk-size line too long"};
const Refusal kTrailerTooLarge{status::kHeaderFieldsTooLarge, "request trailer section too large"};

} // namespace

bool normalisePath(std::string_view raw, std::string& path) {
    std::string decoded;
    decoded.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const int high =
            raw[i] == '%' && i + 2 < raw.size() ? korvane::text::hexDigitValue(raw[i + 1]) : -1;
        const int low = high < 0 ? -1 : korvane::text::hexDigitValue(raw[i + 2]);
        if (low < 0) {
            // A '%' without two hex digits stays as it is.
            decoded += raw[i];
            continue;
        }
        const char c = static_cast<char>(high * 16 + low);
        if (c == '\0') {
            return false;
        }
        decoded += c;
        i += 2;
    }

    // Segments between slashes, the one after the last slash included; empty ones and "."
    // vanish, ".." takes back the one before. When the last segment is empty, "." or "..", the
    // path names a directory and keeps its trailing slash.
    std::vector<std::string_view> segments;
    bool endsInDirectory = false;
    const std::string_view all = decoded;
    for (std::size_t start = 0;;) {
        const std::size_t slash = all.find('/', start);
        const std::string_view segment = all.substr(start, slash - start);
        endsInDirectory = segment.empty() || segment == "." || segment == "..";
        if (segment == "..") {
            if (!segments.empty()) {
                segments.pop_back();
            }
        } else if (!endsInDirectory) {
            segments.push_back(segment);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    path.clear();
    for (std::string_view segment : segments) {
        path.append("/").append(segment);
    }
    if (path.empty() || endsInDirectory) {
        path += '/';
    }
    return true;
}

RequestParser::RequestParser() {
    header_limit(kHeadLimit);
    // Content-Length bodies are not limited here: the request callback sees the announced length
    // and decides. Chunked bodies get the limit once the head is known.
    body_limit(std::numeric_limits<std::uint64_t>::max());
    text_.reserve(1024);
    fields_.reserve(16);
}

void RequestParser::refuse(const char* status, std::string message) {
    if (!refused_) {
        refused_ = true;
        refusal_ = {status, std::move(message)};
    }
}

std::size_t RequestParser::keep(std::string_view text) {
    const std::size_t at = text_.size();
    text_.append(text).push_back('\0');
    return at;
}

std::size_t RequestParser::put(std::string_view bytes) {
    std::size_t consumed = 0;
    needMore_ = false;
    while (!refused_ && !is_done()) {
        error_code ec;
        const std::size_t used = basic_parser::put(
            boost::asio::const_buffer(bytes.data() + consumed, bytes.size() - consumed), ec);
        consumed += used;
        if (ec == http::error::need_more || ec == http::error::need_buffer) {
            needMore_ = ec == http::error::need_more;
            break;
        }
        if (ec == http::error::header_limit) {
            refuse(status::kHeaderFieldsTooLarge, "request head too large");
        } else if (ec == http::error::body_limit || (ec == http::error::bad_content_length &&
                                                     !refused_ && announcesTooMuch(bytes))) {
            refuse(kPayloadTooLarge.status, kPayloadTooLarge.message);
        } else if (ec) {
            refuse(status::kBadRequest, ec.message());
        }
        if (headDone_ && !out_) {
            break;
        }
        if (used == 0) {
            break;
        }
    }
    return consumed;
}

bool RequestParser::announcesTooMuch(std::string_view head) {
    // The engine refuses a number past 64 bits as it refuses a malformed length; only the first
    // is a body too large.
    constexpr std::string_view kName = "\ncontent-length:";
    for (std::size_t at = head.find('\n'); at != std::string_view::npos;
         at = head.find('\n', at + 1)) {
        if (!korvane::text::equalIgnoringCase(head.substr(at, kName.size()), kName)) {
            continue;
        }
        std::string_view value = head.substr(at + kName.size());
        value = value.substr(0, value.find('\r'));
        value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
        value = value.substr(0, value.find_last_not_of(" \t") + 1);
        if (value.empty() ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        value.remove_prefix(std::min(value.find_first_not_of('0'), value.size()));
        constexpr std::string_view kLargest = "18446744073709551615";
        return value.size() > kLargest.size() ||
               (value.size() == kLargest.size() && value > kLargest);
    }
    return false;
}

std::size_t RequestParser::putHead(std::string_view bytes) {
    if (headDone_ || refused_) {
        return 0;
    }
    std::size_t skipped = 0;
    if (!got_some()) {
        // Empty lines before the request line are ignored (a client may send a CRLF after a
        // body), but they take room from the head's limit.
        while (skipped < bytes.size()) {
            if (bytes[skipped] == '\n') {
                ++skipped;
            } else if (bytes.substr(skipped).starts_with("\r\n")) {
                skipped += 2;
            } else {
                break;
            }
        }
        emptyLines_ += skipped;
        if (emptyLines_ >= kHeadLimit) {
            refuse(status::kHeaderFieldsTooLarge, "request head too large");
            return skipped;
        }
        header_limit(static_cast<std::uint32_t>(kHeadLimit - emptyLines_));
        if (bytes.substr(skipped) == "\r") {
            return skipped; // a CR whose LF may still come: not yet a request line
        }
    }
    return skipped + put(bytes.substr(skipped));
}

std::size_t RequestParser::putBody(std::string_view bytes, char* out, std::size_t size,
                                   std::size_t& produced) {
    produced = 0;
    if (!headDone_ || refused_ || is_done() || size == 0) {
        return 0;
    }
    eager(true);
    out_ = out;
    room_ = size;
    const std::size_t consumed = put(bytes);
    produced = size - room_;
    out_ = nullptr;
    room_ = 0;
    if (needMore_ && chunked()) {
        boundPending(bytes.substr(consumed));
    }
    return consumed;
}

void RequestParser::boundPending(std::string_view pending) {
    // A chunk whose size line is complete is consumed at once unless it is the last one, which
    // waits for the end of its trailer section.
    const std::size_t lineEnd = pending.find('\n');
    const std::size_t line = lineEnd == std::string_view::npos ? pending.size() : lineEnd + 1;
    if (line > kChunkLineLimit) {
        refuse(kChunkLineTooLong.status, kChunkLineTooLong.message);
    } else if (pending.size() - line > kTrailerLimit) {
        refuse(kTrailerTooLarge.status, kTrailerTooLarge.message);
    }
}

void RequestParser::on_request_impl(http::verb, boost::beast::string_view method,
                                    boost::beast::string_view target, int version, error_code&) {
    // The parser takes only HTTP/1.0 and HTTP/1.1 request lines.
    version_ = version;
    method_ = keep(view(method));
    const std::string_view whole = view(target);
    const std::size_t question = whole.find('?');
    if (question != std::string_view::npos) {
        query_ = keep(whole.substr(question + 1));
    }
    // Only an origin-form target ("/path") addresses this server's resources; absolute-form,
    // authority-form and "*" reach the callback without a local path.
    if (whole.starts_with('/')) {
        std::string path;
        if (!normalisePath(whole.substr(0, question), path)) {
            refuse(status::kBadRequest, "the path contains an encoded NUL character");
            return;
        }
        localUri_ = keep(path);
    }
}

void RequestParser::on_response_impl(int, boost::beast::string_view, int, error_code& ec) {
    ec = http::error::bad_version;
}

void RequestParser::on_field_impl(http::field field, boost::beast::string_view name,
                                  boost::beast::string_view value, error_code& ec) {
    if (headDone_) {
        // Trailer fields of a chunked body carry nothing the callback reads; only their size
        // counts, with the line ends and the final empty line.
        trailerBytes_ += name.size() + value.size() + 4;
        if (trailerBytes_ + 2 > kTrailerLimit) {
            refuse(kTrailerTooLarge.status, kTrailerTooLarge.message);
            ec = http::error::header_limit;
        }
        return;
    }
    if (refused_) {
        return;
    }
    if (fields_.size() == static_cast<std::size_t>(kHeaderLimit)) {
        refuse(status::kHeaderFieldsTooLarge, "too many header lines");
        ec = http::error::header_limit;
        return;
    }
    switch (field) {
    case http::field::host:
        ++hosts_;
        break;
    case http::field::content_length:
        // Only plain digits, in one header line: lists and signs are what two parsers along the
        // way would read differently.
        if (++contentLengths_ > 1 || value.empty() ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            refuse(status::kBadRequest, "bad Content-Length");
            ec = http::error::bad_content_length;
            return;
        }
        break;
    case http::field::transfer_encoding:
        if (!boost::beast::iequals(value, "chunked")) {
            refuse(status::kNotImplemented, "the only transfer coding understood is chunked");
            ec = http::error::bad_transfer_encoding;
            return;
        }
        break;
    case http::field::expect:
        expectsContinue_ = boost::beast::iequals(value, "100-continue");
        break;
    case http::field::connection:
        closeAsked_ = closeAsked_ || listHolds(view(value), "close");
        break;
    default:
        break;
    }
    fields_.push_back({keep(view(name)), keep(view(value))});
}

void RequestParser::on_header_impl(error_code& ec) {
    if (version_ == 11 && hosts_ != 1) {
        refuse(status::kBadRequest, hosts_ == 0 ? "missing Host header" : "duplicate Host header");
    } else if (hosts_ > 1) {
        refuse(status::kBadRequest, "duplicate Host header");
    }
    if (refused_) {
        ec = http::error::bad_field;
        return;
    }
    if (chunked()) {
        body_limit(kBodyLimit);
    }
    headDone_ = true;

    const char* text = text_.data();
    info_.request_method = text + method_;
    info_.local_uri = localUri_ == std::string::npos ? nullptr : text + localUri_;
    info_.query_string = query_ == std::string::npos ? nullptr : text + query_;
    const boost::optional<std::uint64_t> length = content_length();
    if (length && *length > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
        // Past what the record can show; far past the body limit in any case.
        refuse(kPayloadTooLarge.status, kPayloadTooLarge.message);
        ec = http::error::body_limit;
        return;
    }
    info_.content_length = length ? static_cast<long long>(*length) : -1;
    info_.num_headers = static_cast<int>(fields_.size());
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        info_.http_headers[i] = {text + fields_[i].name, text + fields_[i].value};
    }
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, error_code& ec) {
    if (body.empty()) {
        ec = http::error::need_more;
        return 0;
    }
    const std::size_t n = std::min(body.size(), room_);
    if (n == 0) {
        ec = http::error::need_buffer;
        return 0;
    }
    std::copy_n(body.data(), n, out_);
    out_ += n;
    room_ -= n;
    bodyBytes_ += n;
    return n;
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                                         error_code& ec) {
    // A line that came whole: at least one digit, its extensions and its line end.
    const std::size_t line = extensions.size() + 3;
    if (line > kChunkLineLimit) {
        refuse(kChunkLineTooLong.status, kChunkLineTooLong.message);
        ec = http::error::bad_chunk_extension;
        return;
    }
    // The line, and the chunk's data with its line end.
    chunkedCost_ += line + (size == 0 ? 0 : size + 2);
    if (chunkedCost_ > kBodyLimit) {
        refuse(kPayloadTooLarge.status, kPayloadTooLarge.message);
        ec = http::error::body_limit;
    }
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              error_code& ec) {
    return on_body_impl(body, ec);
}

} // namespace korvane::libhttp
