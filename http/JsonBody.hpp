#pragma once

#include "http/BodyReader.hpp"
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

// Decodes the request's body as decodeJsonBody does, where the kit holds it, then has the kit free
// it, so that what the request goes on to do holds only the decoded result:
//
//     std::vector<std::string> paths = decodePayload(request, &parseBatchBody, directory);
template <class Parser, class... Arguments>
auto decodePayload(const RequestContext& request, Parser parser, const Arguments&... arguments) {
    auto result = decodeJsonBody(readPayload(request), parser, arguments...);
    request.http.releaseBody();
    return result;
}

} // namespace korvane::plugins::webService
