/*
 * Recognises a GET that wants an event stream and starts that stream. The endpoints already found
 * for the request become named entries, which are handed to the configuration's liveStreams
 * together with the token's expiry. Only when that registry accepts them is the 200 head written,
 * after which the kit is told to keep the connection streaming.
 */
#include "http/LiveAnswer.hpp"

#include "auth/Principal.hpp"
#include "http/EndpointResolution.hpp"
#include "http/HttpError.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpStatus.hpp"
#include "http/LiveStreams.hpp"
#include "http/ServerConfiguration.hpp"
#include "text/Ascii.hpp"

#include <algorithm>
#include <array>

namespace korvane::plugins::webService {

namespace {

constexpr std::string_view kEventStream = "text/event-stream";
// No cache may keep a stream, and a proxy that buffers answers must pass its events on at once.
constexpr std::string_view kStreamHeaders = "Cache-Control: no-store\r\nX-Accel-Buffering: no";

// Strips spaces and tabs at both ends; blank text gives an empty view. Once a first other
// character is found, a last one exists too, so the length cannot wrap.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// When the token expires, from its "exp" (seconds since the epoch); none without one.
std::optional<std::chrono::system_clock::time_point> tokenExpiry(const Principal* principal) {
    // Without a principal there is no token to expire, so the stream gets no end from here.
    if (principal == nullptr)
        return std::nullopt;
    const auto exp = principal->claims().find("exp");
    if (exp == principal->claims().end() || !exp->second.is<double>())
        return std::nullopt;
    const double seconds = exp->second.get<double>();
    // Beyond any clock's range (the year 5138): as good as none.
    if (!(seconds < 1e11))
        return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(seconds)));
}

} // namespace

bool asksForEventStream(const korvane::libhttp::Headers& headers) {
    for (const korvane::libhttp::Header& line : headers) {
        if (!korvane::text::equalIgnoringCase(line.name, "Accept"))
            continue;
        std::string_view rest = line.value;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            const std::string_view range = rest.substr(0, comma);
            // Without a comma the range was the last one, and the emptied rest ends the loop.
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (korvane::text::equalIgnoringCase(trimmed(range.substr(0, range.find(';'))),
                                                 kEventStream))
                return true;
        }
    }
    return false;
}

korvane::libhttp::Next answerLiveStream(const RequestContext& request, const ReadTarget& target) {
    std::vector<LiveEntry> entries;
    // Null when the target is a single endpoint, which is then named by its whole URL path.
    const auto* batch = std::get_if<std::vector<BatchEntry>>(&target);
    if (batch == nullptr) {
        entries.push_back({std::string(request.http.path().value_or("")),
                           &std::get<std::reference_wrapper<const Endpoint>>(target).get()});
    } else {
        // A batch's entries are named as its query named them: below the batch's directory.
        const std::string_view path = request.http.path().value_or("");
        // The length of the directory with its final slash: "/plant/.batch-read" has 18 characters
        // and kBatchName 12, so 18 - 12 + 1 = 7, and the entry "/plant/a/b" is named "a/b".
        const std::size_t directory = path.size() - kBatchName.size() + 1;
        entries.reserve(batch->size());
        for (const BatchEntry& entry : *batch)
            entries.push_back(
                {entry.path.substr(std::min(directory, entry.path.size())), &entry.endpoint});
    }
    // Must come before the head is written: once a 200 has gone out, the refusal could no longer
    // be answered with 503.
    if (!request.configuration.liveStreams->open(request, std::move(entries), batch != nullptr,
                                                 tokenExpiry(request.principal)))
        throw HttpError(httpStatus::kServiceUnavailable,
                        "too many live value streams are open; try again later", "Retry-After: 5");
    // The stream's length is not known in advance, so the head carries no Content-Length; the body
    // stays empty because events follow later.
    writeResponse(request, HttpResponse{.status = httpStatus::kOk,
                                        .contentType = kEventStream,
                                        .extraHeaders = kStreamHeaders,
                                        .omitContentLength = true,
                                        .corsHeaders = request.corsHeaders});
    return korvane::libhttp::Next::streaming;
}

} // namespace korvane::plugins::webService
