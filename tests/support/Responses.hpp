#pragma once

// The exact bytes of the Server's usual answers, for tests that compare whole responses.

#include <string>

namespace korvane::test {

// A successful read: its JSON document with the head every read answer carries.
inline std::string jsonResponse(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nCache-Control: private, no-cache, max-age=0\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nContent-Type: application/json\r\n\r\n" + body;
}

// A refusal or failure: its status line text after "HTTP/1.1 " and its plain-text message.
inline std::string plainResponse(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/plain;charset=utf-8\r\n\r\n" + body;
}

// A successful write.
inline const std::string kNoContent = "HTTP/1.1 204 No Content\r\n\r\n";

} // namespace korvane::test
