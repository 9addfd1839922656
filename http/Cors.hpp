#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace korvane::plugins::webService {

// Which web pages of other origins a browser lets read the Server's answers, and the CORS header
// lines that tell it so. Filled in once from the "allowedOrigins" setting, then only read:
//
//     CorsPolicy policy;                          // no origin: no CORS header is ever sent
//     if (const char* error = CorsPolicy::originError(text)) ...
//     policy.allow(text);                         // or policy.allowAny() for ["*"]
//     if (policy.allows(origin))                  // the request's Origin header
//         lines = policy.answerHeaders(origin);   // added to every answer of the request
//
// An origin only decides what a browser shows a page; every request still needs its token.
class CorsPolicy {
public:
    // How long a browser may keep an allowed preflight for its URL: a page that polls asks
    // once in ten minutes instead of before every request, and pages of an origin that a
    // restarted Server no longer allows stop sending requests within that time. (Chromium keeps
    // a preflight for at most two hours, Firefox for a day.)
    static constexpr std::chrono::seconds kMaxAge{600};

    // Why the text is not an origin as a browser sends it in the Origin header ("scheme://host"
    // or "scheme://host:port"), or null when it is one.
    static const char* originError(std::string_view text);

    // Allows pages of every origin: answers say "Access-Control-Allow-Origin: *".
    void allowAny() { any_ = true; }
    // Allows pages of an origin that passed originError; false when it was allowed already.
    bool allow(std::string_view origin);

    // Whether the setting was given: only then are preflights answered and CORS headers sent.
    bool enabled() const { return any_ || !origins_.empty(); }
    // Whether pages of that origin (the Origin header's value) may read the answers; letter case
    // of scheme and host does not matter.
    bool allows(std::string_view origin) const;

    // The header lines (CR LF separated, without a final one) of every answer to a request from
    // a page of an allowed origin.
    std::string answerHeaders(std::string_view origin) const;
    // The header lines of the answer to an allowed preflight. `requestedHeaders` are the values
    // of its Access-Control-Request-Headers fields: of the headers they name, Authorization and
    // Content-Type are allowed, and nothing that was not asked for.
    std::string preflightHeaders(std::string_view origin,
                                 std::span<const std::string_view> requestedHeaders) const;

private:
    bool any_ = false;
    // In lower case.
    std::unordered_set<std::string> origins_;
};

} // namespace korvane::plugins::webService
