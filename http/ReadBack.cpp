/*
 * Lets a write be answered with the endpoint's new representation: the Prefer header is searched
 * for that wish, and the answer is then made by the same code as a GET's.
 */
#include "http/ReadBack.hpp"

#include "http/HttpError.hpp"
#include "http/Read.hpp"
#include "libhttp/HttpsKit.hpp"
#include "text/Ascii.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace korvane::plugins::webService {

namespace {

// Blank text gives an empty view: the prefix removed is capped at the size, and npos + 1 wraps to
// 0.
std::string_view trimmed(std::string_view text) {
    text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
    return text.substr(0, text.find_last_not_of(" \t") + 1);
}

} // namespace

// True for Return = "representation"; x=1, false for return=minimal or a bare "return".
bool asksForRepresentation(std::string_view prefer) {
    return korvane::text::anyListElement(prefer, [](std::string_view preference) {
        // Parameters after ";" do not change the preference.
        preference = preference.substr(0, preference.find(';'));
        const std::size_t equals = preference.find('=');
        if (equals == std::string_view::npos ||
            !korvane::text::equalIgnoringCase(trimmed(preference.substr(0, equals)), "return"))
            return false;
        std::string_view value = trimmed(preference.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return korvane::text::equalIgnoringCase(value, "representation");
    });
}

bool asksForRepresentation(const korvane::libhttp::Headers& headers) {
    for (const korvane::libhttp::Header& header : headers) {
        if (korvane::text::equalIgnoringCase(header.name, "Prefer") &&
            asksForRepresentation(header.value))
            return true;
    }
    return false;
}

bool answerReadBack(const RequestContext& request, const Endpoint& endpoint) {
    try {
        writeReadResponse(request, std::cref(endpoint), kReadBackHeaders);
    } catch (const HttpError&) {
        // Must come first: an HttpError may mean the kit has already answered 503, so the caller
        // must not answer again.
        throw;
    } catch (const std::runtime_error&) {
        // A failed read throws std::system_error before the response is written, so the caller can
        // still answer without the representation.
        return false;
    }
    return true;
}

} // namespace korvane::plugins::webService
