// Feeds any query text to the batch query parser and any bytes through percent-encoding and
// back. The parser either refuses with "400 Bad Request" or lists paths below the batch
// directory that are neither empty nor end in a slash; decoding undoes any encoding.
#include "http/BatchList.hpp"
#include "http/HttpError.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using korvane::plugins::webService::HttpError;

// Percent-encodes every byte that is not a letter or digit, with upper or lower case digits.
std::string encode(std::string_view bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string encoded;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
            (byte >= 'A' && byte <= 'Z')) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 0x0F];
        }
    }
    return encoded;
}

void checkQuery(const std::string& query, std::string_view directory) {
    try {
        for (const std::string& path :
             korvane::plugins::webService::parseBatchQuery(query.c_str(), directory)) {
            if (!path.starts_with(directory) || path.size() == directory.size() ||
                path[directory.size()] == '/' || path.back() == '/') {
                std::abort();
            }
        }
    } catch (const HttpError& error) {
        if (error.status != "400 Bad Request" || !error.extraHeaders.empty()) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The kit hands the query over as a C string, so it ends at the first NUL.
    const std::string query(input.substr(0, input.find('\0')));
    checkQuery(query, "/plant/");
    checkQuery(query, "/");

    try {
        if (korvane::plugins::webService::decodeQueryComponent(encode(input, size % 2 == 0)) !=
            input) {
            std::abort();
        }
    } catch (const HttpError&) {
        std::abort();
    }
    try {
        korvane::plugins::webService::decodeQueryComponent(input);
    } catch (const HttpError& error) {
        if (error.status != "400 Bad Request") {
            std::abort();
        }
    }
    return 0;
}
