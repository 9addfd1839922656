/*
 * Plays the kit's side of a connection in memory: http() builds a Request that calls back into
 * this object, and answer() records what the handler sends. Limits and flags are read when a call
 * arrives, so tests set those fields before routing.
 */
#include "RecordedRequest.hpp"

#include <algorithm>
#include <cstring>

RecordedRequest::RecordedRequest(std::string method, std::optional<std::string> uri,
                                 std::optional<std::string> query, std::string body,
                                 std::optional<long long> announcedLength,
                                 std::vector<std::pair<std::string, std::string>> headers)
    : method(std::move(method)), uri(std::move(uri)), query(std::move(query)),
      headers(std::move(headers)), bodyBytes(std::move(body)) {
    for (const auto& [name, value] : this->headers) {
        lines_.push_back({name, value});
    }
    // The parameters hide the members of the same name and have been moved from, so the members
    // are read through this.
    head.method = this->method;
    if (this->uri) {
        head.path = *this->uri;
    }
    if (this->query) {
        head.query = *this->query;
    }
    head.contentLength = announcedLength.value_or(static_cast<long long>(bodyBytes.size()));
    head.headers = korvane::libhttp::Headers(lines_);
}

korvane::libhttp::Request& RecordedRequest::http() {
    // Replaces the Request of any earlier call. Changes to the client or certificate fields are
    // picked up, but head is filled by the constructor, so a later change to method, uri or query
    // is not.
    request_.emplace(head, client,
                     korvane::libhttp::ClientCertificate{certificateSubject, certificateThumbprint},
                     *this);
    return *request_;
}

korvane::libhttp::RequestBody RecordedRequest::body() {
    using State = korvane::libhttp::RequestBody::State;
    ++bodyTaken;
    if (onHead) {
        return {State::pending};
    }
    if (bodyGone) {
        return {State::gone};
    }
    return {State::whole, bodyBytes};
}

void RecordedRequest::releaseBody() {
    std::string().swap(bodyBytes);
    bodyReleased = true;
}

std::size_t RecordedRequest::answer(const korvane::libhttp::Answer& answer) {
    const std::size_t head = korvane::libhttp::headSize(answer);
    const std::size_t size = head + (answer.omitBody ? 0 : answer.body.size());
    const char* const start = space.data();
    // In place only if the whole head fits before the body. With a 116-byte head and a 30-byte
    // body at offset 256, the head starts at 140 and the space is cut to 286 bytes.
    if (!answer.omitBody && !space.empty() && answer.body.data() >= start + head &&
        answer.body.data() + answer.body.size() <= start + space.size()) {
        // Framed in front of a body made in the answer space, as the kit does.
        char* const at = space.data() + (answer.body.data() - start) - head;
        korvane::libhttp::frameHead(answer, at);
        // This never grows the space, so the body's view stays valid for the copy below.
        space.resize(static_cast<std::size_t>(at - space.data()) + size);
    }
    if (keepWritten) {
        std::string framed(head, '\0');
        korvane::libhttp::frameHead(answer, framed.data());
        written += framed;
        if (!answer.omitBody) {
            written.append(answer.body);
        }
    }
    writtenSize += size;
    ++writes;
    return size;
}

char* RecordedRequest::answerSpace(std::size_t size) {
    if (size > answerRoom) {
        return nullptr;
    }
    space.resize(size);
    return space.data();
}

bool RecordedRequest::hold(std::size_t bytes) {
    if (held + bytes > holdRoom) {
        return false;
    }
    held += bytes;
    mostHeld = std::max(mostHeld, held);
    return true;
}

void RecordedRequest::letGo(std::size_t bytes) {
    // Stops at zero, since wrapping below it would leave a huge count.
    held -= std::min(bytes, held);
}

bool RecordedRequest::setClient(std::string_view name) {
    clientName = name;
    return true;
}

bool RecordedRequest::grant() {
    authorized = true;
    return onHead;
}

bool RecordedRequest::stats(korvane::libhttp::Stats& stats) const {
    if (kitStats == nullptr) {
        return false;
    }
    stats = *kitStats;
    return true;
}
