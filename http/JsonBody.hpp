#pragma once

#include "http/HttpError.hpp"

#include <korvane/utils/io/memory_input_stream.hpp>
#include <korvane/utils/json/decoder.hpp>

#include <string_view>

namespace korvane::plugins::webService {

namespace detail {

// Answers a decoder error in a request body with "400 Bad Request" and the decoder's text, its
// place shortened to "line N: ".
[[noreturn]] void throwBodyDecodeError(const korvane::utils::json::decoder::Exception& error);

} // namespace detail

// Decodes a JSON request body in place with a body parser:
//
//     BodyValue value = decodeJsonBody(payload, &parseWriteBody);
//
// The body must hold that one JSON value and nothing after it but whitespace. An HttpError of
// the parser passes unchanged, located or not; every other decoder error becomes
// "400 Bad Request" with the line it was found on.
template <class Parser, class... Arguments>
auto decodeJsonBody(std::string_view body, Parser parser, const Arguments&... arguments) {
    korvane::utils::io::MemoryInputStream<char> stream(body.data(), body.data() + body.size());
    korvane::utils::json::decoder::Document document(stream);
    try {
        auto result = parser(document, arguments...);
        document.finish();
        return result;
    } catch (const HttpError&) {
        throw;
    } catch (const korvane::utils::json::decoder::Exception& error) {
        detail::throwBodyDecodeError(error);
    }
}

} // namespace korvane::plugins::webService
