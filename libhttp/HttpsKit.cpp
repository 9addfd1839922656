// The kit's typed interface over its context and connections.
#include "libhttp/HttpsKit.hpp"

#include "libhttp/Kit.hpp"
#include "text/Ascii.hpp"

#include <array>
#include <new>

namespace korvane::libhttp {

// Counting goes on after values is full, so the result can exceed values.size(). With three
// matching lines and room for one, the first value is stored and 3 is returned, which lets a
// caller tell a repeated header from a single one. With the default empty span it only counts.
std::size_t Headers::count(std::string_view name, std::span<std::string_view> values) const {
    std::size_t count = 0;
    for (const Header& line : lines_) {
        if (korvane::text::equalIgnoringCase(line.name, name)) {
            if (count < values.size()) {
                values[count] = line.value;
            }
            ++count;
        }
    }
    return count;
}

// Stops at the first match in request order, so later duplicates go unseen; count reveals them. A
// header present with an empty value gives an empty view, not nullopt.
std::optional<std::string_view> Headers::find(std::string_view name) const {
    for (const Header& line : lines_) {
        if (korvane::text::equalIgnoringCase(line.name, name)) {
            return line.value;
        }
    }
    return std::nullopt;
}

HttpsServer::HttpsServer(std::unique_ptr<httplib_context> engine) : engine_(std::move(engine)) {}

// engine_ is never null here, since start passes on only an engine that has started. The stop runs
// before the member is destroyed, while the context is still whole.
HttpsServer::~HttpsServer() {
    engine_->stop();
}

std::unique_ptr<HttpsServer> HttpsServer::start(Handler& handler, const Options& options) {
    auto engine = std::make_unique<httplib_context>(handler, options);
    if (!engine->start()) {
        return nullptr;
    }
    // The constructor is private, so make_unique could not call it.
    return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(engine)));
}

Stats HttpsServer::stats() const {
    Stats stats;
    engine_->stats(stats);
    return stats;
}

} // namespace korvane::libhttp

using korvane::libhttp::Next;

// Runs one handler call on the calling thread. The header array and head live in this stack frame,
// and the Request refers to them, so nothing taken from it may be kept past the return.
Next httplib_connection::call(korvane::libhttp::Handler& handler, bool onHead) {
    const httplib_request_info& info = exchange.info();
    std::array<korvane::libhttp::Header, HTTPLIB_HEADER_ROOM> lines;
    // The loop below does not check the count: it relies on num_headers being at most
    // HTTPLIB_HEADER_ROOM.
    const auto count = static_cast<std::size_t>(info.num_headers);
    for (std::size_t i = 0; i < count; ++i) {
        lines[i] = {info.http_headers[i].name, info.http_headers[i].value};
    }
    korvane::libhttp::RequestHead head;
    head.method = info.request_method;
    // A null pointer leaves the optional unset, so a target without a path stays distinct from an
    // empty one; the query likewise.
    if (info.local_uri != nullptr) {
        head.path = info.local_uri;
    }
    if (info.query_string != nullptr) {
        head.query = info.query_string;
    }
    head.contentLength = info.content_length;
    head.headers =
        korvane::libhttp::Headers(std::span<const korvane::libhttp::Header>(lines.data(), count));
    const korvane::libhttp::PeerCertificate& peer = session.peerCertificate();
    korvane::libhttp::Request request(head, exchange.client(), {peer.subject, peer.thumbprint},
                                      *this);
    return onHead ? handler.checkCallback(request) : handler.requestCallback(request);
}

korvane::libhttp::RequestBody httplib_connection::body() {
    return exchange.body();
}

void httplib_connection::releaseBody() {
    exchange.releaseBody();
}

// Where not even the kit's own answer can be made, for want of memory, the connection closes
// unanswered.
std::size_t httplib_connection::answer(const korvane::libhttp::Answer& answer) {
    try {
        return exchange.answer(answer);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

char* httplib_connection::answerSpace(std::size_t size) {
    try {
        // Null therefore has two sources, a refusal by the exchange and a failed allocation, and
        // the caller handles both alike.
        return exchange.answerSpace(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool httplib_connection::hold(std::size_t bytes) {
    try {
        return exchange.hold(bytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void httplib_connection::letGo(std::size_t bytes) {
    exchange.letGo(bytes);
}

// Only a failed allocation gives false; any other exception passes through to the caller.
bool httplib_connection::setClient(std::string_view name) {
    try {
        session.identify(name);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

std::shared_ptr<korvane::libhttp::AnswerStream>
httplib_connection::stream(std::shared_ptr<korvane::libhttp::StreamListener> listener) {
    try {
        return session.openStream(std::move(listener));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool httplib_connection::grant() {
    return session.authorize();
}

bool httplib_connection::headChecked() const {
    return session.headChecked();
}

bool httplib_connection::stats(korvane::libhttp::Stats& stats) const {
    kit.stats(stats);
    // The figures can be had on a real connection, so this never reports false.
    return true;
}
