#pragma once

#include "http/BodyValue.hpp"
#include "http/Endpoint.hpp"
#include "http/HttpError.hpp"
#include "http/RequestContext.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane::plugins::webService {

class AuthenticationError;

// What the audit trail (the configuration's AuditLog) records of a request; each does nothing
// without one. Every record names the client, the method, the path and the token's "iss", "sub"
// and "jti". Reads are not recorded and take no lock here.
//
//     const auto seq = auditWrite(request, endpoint, value); // throws 503 when not recorded
//     const std::error_code result = endpoint.writeHandle.write(value);
//     auditWriteResult(request, seq, status, message);

// Records a write before the element is touched, with the value as decoded and the one it
// replaces ("before", read when the endpoint is readable). When the record cannot be written the
// write is refused: HttpError 503 with kUnrecordedWrite, the element untouched. Returns the
// record's "seq". `path`: the endpoint's, when the request's own names a batch.
std::optional<std::uint64_t> auditWrite(const RequestContext& request, const Endpoint& endpoint,
                                        const BodyValue& value, std::string_view path = {});

// Why a write was refused when its record could not be written.
inline constexpr std::string_view kUnrecordedWrite =
    "the write cannot be recorded in the audit log";

// Records how the host answered the write recorded as `of`: its status, and its message when
// it failed.
void auditWriteResult(const RequestContext& request, std::optional<std::uint64_t> of,
                      std::string_view status, std::string_view message,
                      std::string_view path = {});

// Records a write refused before its element was touched (400, 404, 405, 413, ...).
void auditRefusedWrite(const RequestContext& request, const HttpError& error);

// Runs a step of a write that comes before its element is touched; an HttpError it throws is
// recorded (auditRefusedWrite) and passed on.
template <class Step> decltype(auto) beforeWrite(const RequestContext& request, Step step) {
    try {
        return step();
    } catch (const HttpError& error) {
        auditRefusedWrite(request, error);
        throw;
    }
}

// Records a refusal of the credentials or of the access rules: each 403 as "refused", 401s
// summed per client address and reason.
void auditAuthenticationRefusal(const RequestContext& request, const AuthenticationError& error);
// The client's address of the kit's text without its port ("192.0.2.7" of "192.0.2.7:50312").
std::string_view clientAddress(std::string_view client);
// Sums a request refused past its client's request budget.
void auditBudgetRefusal(const RequestContext& request);

} // namespace korvane::plugins::webService
