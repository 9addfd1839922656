#include "http/Cors.hpp"

#include "text/Ascii.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

namespace korvane::plugins::webService {

namespace {

using korvane::text::isDigit;
using korvane::text::isLetter;

// Why the host part of an origin is not one a browser sends (a name in ASCII, as browsers send
// international names, an IPv4 address, or an IPv6 address in brackets), or null.
const char* hostError(std::string_view host) {
    // Empty brackets are named here because the character test below would accept their empty
    // inside.
    if (host.empty() || host == "[]")
        return "has no host";
    const bool bracketed = host.front() == '[';
    if (bracketed && host.back() != ']')
        return "has an invalid host";
    const std::string_view inner = bracketed ? host.substr(1, host.size() - 2) : host;
    const auto valid = [bracketed](char c) {
        if (bracketed)
            return korvane::text::hexDigitValue(c) >= 0 || c == ':' || c == '.';
        return isLetter(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
    };
    if (!std::all_of(inner.begin(), inner.end(), valid))
        return "has a character in its host that browsers do not send in an origin";
    return nullptr;
}

// Why the port part (after the colon) is not one a browser sends, or null.
const char* portError(std::string_view scheme, std::string_view port) {
    // from_chars stops at the first other character and reports overflow as an error. "80x"
    // therefore fails the end test, 99999999999 the error test, and "0" or "080" the leading zero
    // test.
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || port.front() == '0' || error != std::errc{} ||
        end != port.data() + port.size() || value > 65535)
        return "has an invalid port: write it as decimal digits from 1 to 65535";
    if ((value == 80 && korvane::text::equalIgnoringCase(scheme, "http")) ||
        (value == 443 && korvane::text::equalIgnoringCase(scheme, "https")))
        return "names the default port of its scheme, which browsers leave out of the origin";
    return nullptr;
}

void appendAllowOrigin(std::string& lines, bool any, std::string_view origin) {
    lines.append("Access-Control-Allow-Origin: ").append(any ? "*" : origin).append("\r\n");
}

} // namespace

const char* CorsPolicy::originError(std::string_view text) {
    if (text.empty())
        return "is empty";
    if (text == "null")
        return "is the origin of sandboxed pages and local files, which any page can take on";
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos)
        return "has no scheme: write it as \"https://host\" or \"https://host:port\"";
    const std::string_view scheme = text.substr(0, separator);
    if (scheme.empty() || !isLetter(scheme.front()) ||
        !std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return isLetter(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
        }))
        return "has an invalid scheme";
    const std::string_view authority = text.substr(separator + 3);
    if (const std::size_t end = authority.find_first_of("/?#"); end != std::string_view::npos) {
        if (authority[end] != '/')
            return "has a query or a fragment: an origin is scheme, host and port only";
        if (end + 1 == authority.size())
            return "ends in a slash, which browsers do not send in an origin";
        return "has a path: an origin is scheme, host and port only";
    }
    if (authority.find('@') != std::string_view::npos)
        return "has user information: an origin is scheme, host and port only";
    // An IPv6 address holds colons of its own; the port's colon follows its bracket.
    const std::size_t colon =
        authority.find(':', authority.starts_with('[') ? authority.find(']') : 0);
    // In "[::1]:8080" the search starts at the bracket and finds the colon at 5, giving host
    // "[::1]" and port "8080". Without a closing bracket no colon is found, and hostError refuses
    // the whole text.
    const std::string_view host = authority.substr(0, colon);
    if (const char* error = hostError(host))
        return error;
    if (colon != std::string_view::npos)
        return portError(scheme, authority.substr(colon + 1));
    return nullptr;
}

bool CorsPolicy::allow(std::string_view origin) {
    return origins_.insert(korvane::text::toLower(origin)).second;
}

bool CorsPolicy::allows(std::string_view origin) const {
    return any_ || origins_.contains(korvane::text::toLower(origin));
}

std::string CorsPolicy::answerHeaders(std::string_view origin) const {
    std::string lines;
    appendAllowOrigin(lines, any_, origin);
    // A page may read why it was refused, and whether a written value was read back.
    lines.append(
        "Vary: Origin\r\nAccess-Control-Expose-Headers: WWW-Authenticate, Preference-Applied");
    return lines;
}

std::string CorsPolicy::preflightHeaders(std::string_view origin,
                                         std::span<const std::string_view> requestedHeaders) const {
    // The request headers a page may send beyond the safelisted ones, in the order they are named:
    // the token, a JSON body's type, and the wish to have a written value read back.
    constexpr std::array<std::string_view, 3> kAllowed{"Authorization", "Content-Type", "Prefer"};
    std::array<bool, kAllowed.size()> requested{};
    for (const std::string_view list : requestedHeaders) {
        korvane::text::anyListElement(list, [&](std::string_view name) {
            for (std::size_t i = 0; i < kAllowed.size(); ++i)
                requested[i] = requested[i] || korvane::text::equalIgnoringCase(name, kAllowed[i]);
            return false;
        });
    }
    std::string lines;
    appendAllowOrigin(lines, any_, origin);
    lines.append("Access-Control-Allow-Methods: GET, HEAD, POST\r\n");
    std::string_view separator = "Access-Control-Allow-Headers: ";
    for (std::size_t i = 0; i < kAllowed.size(); ++i) {
        if (!requested[i])
            continue;
        lines.append(separator).append(kAllowed[i]);
        separator = ", ";
    }
    if (separator == ", ")
        lines.append("\r\n");
    lines.append("Access-Control-Max-Age: ")
        .append(std::to_string(kMaxAge.count()))
        .append("\r\nVary: Origin");
    return lines;
}

} // namespace korvane::plugins::webService
