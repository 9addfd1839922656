// Feeds raw bytes to the HTTPS kit's request parser, as a client would send them over one
// connection: the head in two pieces split where the first byte says, then the body into small
// buffers. The parser either refuses or yields a record whose texts are whole, whose path is
// normalised, and a body no larger than the bytes given.
#include "libhttp/RequestParser.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t split = data[0] % 64;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    korvane::libhttp::RequestParser parser;
    std::size_t used = parser.putHead(bytes.substr(0, std::min(split, bytes.size())));
    if (!parser.headDone() && !parser.refusal()) {
        // The first piece may have been taken in part (empty lines before the request line).
        used += parser.putHead(bytes.substr(used));
    }
    bytes.remove_prefix(used);
    if (parser.refusal() || !parser.headDone()) {
        return 0;
    }

    const httplib_request_info& info = parser.info();
    check(info.request_method != nullptr && std::strlen(info.request_method) > 0);
    check(info.num_headers >= 0 &&
          info.num_headers <= korvane::libhttp::RequestParser::kHeaderLimit);
    for (int i = 0; i < info.num_headers; ++i) {
        check(info.http_headers[i].name != nullptr && info.http_headers[i].value != nullptr);
    }
    if (info.local_uri != nullptr) {
        const std::string_view path = info.local_uri;
        check(path.starts_with('/'));
        check(path.find("//") == std::string_view::npos);
        check(path.find("/../") == std::string_view::npos && !path.ends_with("/.."));
    }

    std::size_t body = 0;
    char buffer[7];
    while (!parser.bodyDone() && !parser.refusal()) {
        std::size_t produced = 0;
        used = parser.putBody(bytes, buffer, sizeof buffer, produced);
        check(used <= bytes.size() && produced <= sizeof buffer);
        bytes.remove_prefix(used);
        body += produced;
        if (used == 0 && produced == 0) {
            break;
        }
    }
    check(body <= size);
    return 0;
}
