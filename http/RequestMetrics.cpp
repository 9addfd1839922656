/*
 * Maps methods, refusal reasons and status codes to the labels and array slots under which
 * requests are counted.
 */
#include "http/RequestMetrics.hpp"

#include <algorithm>

namespace korvane::plugins::webService {

namespace {

// Indexed by the value of AuthenticationError::Reason, so the order must follow that enum.
constexpr std::array<std::string_view, AuthenticationError::kReasons> kReasonLabels{
    "no_token",
    "malformed",
    "expired",
    "not_yet_valid",
    "audience",
    "issuer",
    "unknown_key",
    "signature",
    "algorithm",
    "keys_unavailable",
    "claims",
    "access_rule",
    "certificate_binding",
    "budget"};

} // namespace

std::string_view methodClassLabel(MethodClass method) {
    static constexpr std::array<std::string_view, kMethodClasses> kLabels{"read", "write", "batch",
                                                                          "other"};
    return kLabels[static_cast<std::size_t>(method)];
}

// The method is judged before `batch`: an OPTIONS on a batch URL is `other`, while GET, HEAD and
// POST there are all `batch`.
MethodClass methodClassOf(std::string_view method, bool batch) {
    const bool read = method == "GET" || method == "HEAD";
    if (!read && method != "POST")
        return MethodClass::other;
    if (batch)
        return MethodClass::batch;
    return read ? MethodClass::read : MethodClass::write;
}

std::string_view refusalReasonLabel(AuthenticationError::Reason reason) {
    return kReasonLabels[static_cast<std::size_t>(reason)];
}

// A code not in kCodes leaves `found` at the end, which gives kCodes.size(), the last slot of a
// row.
std::size_t RequestMetrics::codeIndex(int code) {
    const auto* found = std::find(kCodes.begin(), kCodes.end(), code);
    return static_cast<std::size_t>(found - kCodes.begin());
}

} // namespace korvane::plugins::webService
