/*
 * Turns the text of a configured or redirected address into host, port and target, or throws
 * std::runtime_error with the reason. Both parsers first strip the scheme and refuse unprintable
 * text, then hand the authority to one shared splitter, which fills in the host and port. They
 * differ in the default port they pass and in what may follow the authority. Redirects reuse the
 * https parser unless the location is a path on the same host.
 */
#include "verification/HttpsAddress.hpp"

#include <algorithm>
#include <stdexcept>

#include "text/Ascii.hpp"
#include "text/LogText.hpp"

namespace korvane::plugins::webService {

namespace {

// Printable ASCII without blanks: what a request line and Host header can carry.
bool printable(std::string_view text) {
    // Bytes above 0x7e fail whether char is signed or not: as negative values they are below the
    // blank, as positive ones not below 0x7f.
    return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// Splits "host[:port]" or "[v6]:port"; the port stays as written. Decimal text as in a URL,
// unlike the Server's port (a JSON number) and the kit's listening port ("8443s").
void splitAuthority(std::string_view authority, HttpsAddress& address, std::string_view port) {
    // Checked before the split at the colon, since "user:pw@host" would otherwise be reported as a
    // bad port.
    if (authority.find('@') != std::string_view::npos) {
        throw std::runtime_error("user name or password in the address");
    }
    std::string_view host = authority;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            throw std::runtime_error("unclosed \"[\" in the host");
        }
        host = authority.substr(1, close - 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) {
                throw std::runtime_error("bad host");
            }
            // For "[::1]:8443" the rest is ":8443"; for "[::1]" it is empty and the caller's
            // default port stays.
            port = rest.substr(1);
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) {
        throw std::runtime_error("no host");
    }
    const bool hostCharacters = std::all_of(host.begin(), host.end(), [](char c) {
        return korvane::text::isLetter(c) || korvane::text::isDigit(c) || c == '-' || c == '.' ||
               c == '_' || c == ':';
    });
    if (!hostCharacters) {
        throw std::runtime_error("bad host");
    }
    // The length limit keeps std::stoi within int, and the digit check, evaluated first below,
    // keeps it from throwing its own exceptions.
    const bool digits = !port.empty() && port.size() <= 5 &&
                        std::all_of(port.begin(), port.end(), korvane::text::isDigit);
    if (!digits || std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535) {
        throw std::runtime_error("bad port");
    }
    address.host = host;
    address.port = port;
}

// What follows the scheme of an address that starts with it and holds nothing unprintable.
std::string_view afterScheme(std::string_view text, std::string_view scheme,
                             const char* notThatScheme) {
    if (!korvane::text::startsWithIgnoringCase(text, scheme)) {
        throw std::runtime_error(notThatScheme);
    }
    if (!printable(text)) {
        throw std::runtime_error("blank or control character in the address");
    }
    return text.substr(scheme.size());
}

} // namespace

HttpsAddress parseHttpsAddress(std::string_view text) {
    std::string_view rest = afterScheme(text, "https://", "not an https:// address");
    HttpsAddress address{.text = std::string(text)};
    rest = rest.substr(0, rest.find('#'));
    const std::size_t pathStart = std::min(rest.find('/'), rest.find('?'));
    splitAuthority(rest.substr(0, pathStart), address, "443");
    const std::string_view target =
        pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
    address.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
    return address;
}

HttpsAddress parseProxyAddress(std::string_view text) {
    std::string_view authority = afterScheme(text, "http://", "not an http://host:port address");
    HttpsAddress address{.text = std::string(text)};
    if (authority.ends_with('/')) {
        authority.remove_suffix(1);
    }
    if (authority.find_first_of("/?#") != std::string_view::npos) {
        throw std::runtime_error("a path in the address");
    }
    // The empty default fails the port check, so a proxy address must name its port.
    splitAuthority(authority, address, "");
    return address;
}

HttpsAddress redirectTarget(const HttpsAddress& from, std::string_view location) {
    // A location starting with "//" names another host, so it goes to the full parser, which
    // refuses it for lack of a scheme.
    if (location.starts_with('/') && !location.starts_with("//")) {
        if (!printable(location)) {
            throw std::runtime_error("blank or control character in the redirect");
        }
        HttpsAddress next = from;
        next.target = location.substr(0, location.find('#'));
        // Only an IPv6 host contains a colon; its brackets were removed in parsing and are needed
        // again in the text.
        const bool bracketed = next.host.find(':') != std::string::npos;
        next.text = "https://" + (bracketed ? "[" + next.host + "]" : next.host) + ":" + next.port +
                    next.target;
        return next;
    }
    try {
        return parseHttpsAddress(location);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("redirect to " + korvane::text::quotedForLog(location) + ": " +
                                 e.what());
    }
}

} // namespace korvane::plugins::webService
