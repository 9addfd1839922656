/*
 * Gives the plugin its own names for the kit's status texts, so that responders and thrown
 * HttpErrors share one spelling of each. The same names fill an array for the figures, and codeOf
 * turns such a text into its numeric code.
 */
#pragma once

#include "libhttp/Status.hpp"

#include <array>
#include <string_view>

namespace korvane::plugins::webService::httpStatus {

// The statuses the Server answers with, from the kit's one table.
//
//     throw HttpError(httpStatus::kNotFound, "unknown endpoint", "");
namespace status = korvane::libhttp::status;
// Each name is a view of the kit's text, not a second literal. A status added to this list must be
// added to kAnswered by hand as well, since nothing here ties the two together.
inline constexpr std::string_view kOk = status::kOk;
inline constexpr std::string_view kNoContent = status::kNoContent;
inline constexpr std::string_view kBadRequest = status::kBadRequest;
inline constexpr std::string_view kUnauthorized = status::kUnauthorized;
inline constexpr std::string_view kForbidden = status::kForbidden;
inline constexpr std::string_view kNotFound = status::kNotFound;
// findEndpoint sends this with an Allow line when a single endpoint lacks the access asked for.
inline constexpr std::string_view kMethodNotAllowed = status::kMethodNotAllowed;
inline constexpr std::string_view kGone = status::kGone;
inline constexpr std::string_view kPayloadTooLarge = status::kPayloadTooLarge;
// Answers a batch with an unknown item or one that lacks the access, where a single endpoint would
// get 404 or 405.
inline constexpr std::string_view kUnprocessableContent = status::kUnprocessableContent;
inline constexpr std::string_view kTooManyRequests = status::kTooManyRequests;
inline constexpr std::string_view kInternalServerError = status::kInternalServerError;
// The one name here that differs from the kit's.
inline constexpr std::string_view kNotImplemented = status::kMethodNotImplemented;
inline constexpr std::string_view kServiceUnavailable = status::kServiceUnavailable;

// Every one of them, for the figures, which count answers by these codes.
inline constexpr std::array kAnswered{kOk,
                                      kNoContent,
                                      kBadRequest,
                                      kUnauthorized,
                                      kForbidden,
                                      kNotFound,
                                      kMethodNotAllowed,
                                      kGone,
                                      kPayloadTooLarge,
                                      kUnprocessableContent,
                                      kTooManyRequests,
                                      kInternalServerError,
                                      kNotImplemented,
                                      kServiceUnavailable};

using status::codeOf;

} // namespace korvane::plugins::webService::httpStatus
