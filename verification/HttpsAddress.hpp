// An address of the identity provider as configured: "https://host[:port]/path?query" for a key
// set or discovery document, "http://host:port" for a proxy. Parsed once, so that a wrong
// address is a configuration error and the fetcher only connects.
//
//     HttpsAddress keys = parseHttpsAddress("https://login.example/keys"); // throws with why
//     keys.host == "login.example", keys.port == "443", keys.target == "/keys"
#pragma once

#include <string>
#include <string_view>

namespace korvane::plugins::webService {

struct HttpsAddress {
    std::string text = {};   // as written, for log lines
    std::string host = {};   // a name, or an IP address without brackets
    std::string port = {};   // decimal
    std::string target = {}; // path and query, at least "/"
};

// An "https://" address. A fragment is dropped. Throws std::runtime_error for another scheme,
// user name or password in the address (credentials are never sent), a missing host, a bad
// port or characters that cannot stand in a request line.
HttpsAddress parseHttpsAddress(std::string_view text);

// An "http://host:port" proxy address, with nothing but an optional "/" after the port.
HttpsAddress parseProxyAddress(std::string_view text);

// Where a redirect leads from `from`: an "https://" address, or a path on the same host.
// Throws std::runtime_error for anything else (an "http://" address, a relative path).
HttpsAddress redirectTarget(const HttpsAddress& from, std::string_view location);

} // namespace korvane::plugins::webService
