// What a Server counts of the requests it answers: requests by method class and status code, and
// refused credentials by reason (how long requests take, the HTTPS kit counts). Counting is a
// relaxed atomic add into fixed arrays indexed by bounded enums, with no lock and no allocation, so
// the request path hardly notices it; the figures are read only when the metrics page is made.
//
//     const RequestMetrics& metrics = configuration.metrics;
//     metrics.refused(error.reason);                               // a refusal, per request
//     metrics.answered(MethodClass::read, 200);                    // every answer
//     metrics.requests(MethodClass::read, RequestMetrics::codeIndex(200)); // when scraped
#pragma once

#include "auth/AuthenticationError.hpp"
#include "http/HttpStatus.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane::plugins::webService {

// What a request does, as the figures tell requests apart: a GET or HEAD of one endpoint, a POST
// of a value, a batch read (by query or by body), anything else (preflights, other methods).
enum class MethodClass { read, write, batch, other };
inline constexpr std::size_t kMethodClasses = static_cast<std::size_t>(MethodClass::other) + 1;

std::string_view methodClassLabel(MethodClass method);
// The class of a request by its method and whether its URL names a batch read.
MethodClass methodClassOf(std::string_view method, bool batch);

// The metrics label of a refusal reason ("not_yet_valid").
std::string_view refusalReasonLabel(AuthenticationError::Reason reason);

class RequestMetrics {
public:
    // The status codes the Server answers with, each counted by itself; any other code is counted
    // in the last slot, labelled "other".
    static constexpr std::array kCodes = [] {
        std::array<int, httpStatus::kAnswered.size()> codes{};
        for (std::size_t i = 0; i < codes.size(); ++i)
            codes[i] = httpStatus::codeOf(httpStatus::kAnswered[i]);
        return codes;
    }();
    static constexpr std::size_t kCodeSlots = kCodes.size() + 1;

    static std::size_t codeIndex(int code);

    // Through const: the configuration is only read once the Server runs.
    void answered(MethodClass method, int code) const {
        requests_[static_cast<std::size_t>(method)][codeIndex(code)].fetch_add(
            1, std::memory_order_relaxed);
    }
    void refused(AuthenticationError::Reason reason) const {
        refusals_[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
    }

    std::uint64_t requests(MethodClass method, std::size_t codeSlot) const {
        return requests_[static_cast<std::size_t>(method)][codeSlot].load(
            std::memory_order_relaxed);
    }
    std::uint64_t refusals(AuthenticationError::Reason reason) const {
        return refusals_[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
    }

private:
    using Counter = std::atomic<std::uint64_t>;

    mutable std::array<std::array<Counter, kCodeSlots>, kMethodClasses> requests_{};
    mutable std::array<Counter, AuthenticationError::kReasons> refusals_{};
};

} // namespace korvane::plugins::webService
