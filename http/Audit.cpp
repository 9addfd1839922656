#include "http/Audit.hpp"

#include "audit/AuditLog.hpp"
#include "auth/AuthenticationError.hpp"
#include "auth/Principal.hpp"
#include "http/HttpError.hpp"
#include "http/HttpStatus.hpp"
#include "http/Read.hpp"
#include "http/ServerConfiguration.hpp"
#include "libhttp/libhttp.h"

#include <string>

namespace korvane::plugins::webService {

namespace {

// The client's address without its port.
std::string_view addressOf(std::string_view client) {
    const auto colon = client.rfind(':');
    return colon == std::string_view::npos ? client : client.substr(0, colon);
}

// A record of the request: who sent it from where, and what it asked for.
AuditRecord requestRecord(std::string_view event, const RequestContext& request) {
    AuditRecord record(event);
    const httplib_request_info& info = request.info;
    record.text("client", httplib_get_client(request.connection))
        .text("method", info.request_method != nullptr ? info.request_method : "")
        .text("path", info.local_uri != nullptr ? info.local_uri : "");
    if (request.principal != nullptr) {
        for (const std::string name : {"iss", "sub", "jti"}) {
            if (const std::string_view value = request.principal->textClaim(name); !value.empty())
                record.text(name, value);
        }
    }
    return record;
}

} // namespace

std::optional<std::uint64_t> auditWrite(const RequestContext& request, const Endpoint& endpoint,
                                        const BodyValue& value) {
    AuditLog* log = request.configuration.auditLog.get();
    if (log == nullptr)
        return std::nullopt;
    AuditRecord record = requestRecord("write", request);
    record.json("value", valueJson(value));
    korvane::data::Variant before;
    if ((endpoint.flags & Endpoint::kReadable) != 0 &&
        !endpoint.readHandles[kValueAttribute].read(before)) {
        try {
            record.json("before", valueJson(before));
        } catch (const std::runtime_error&) {
            // A type that has no JSON form is left out.
        }
    }
    const auto seq = log->append(record);
    if (!seq)
        throw HttpError(httpStatus::kServiceUnavailable,
                        "the write cannot be recorded in the audit log", "");
    return seq;
}

void auditWriteResult(const RequestContext& request, std::optional<std::uint64_t> of,
                      std::string_view status, std::string_view message) {
    AuditLog* log = request.configuration.auditLog.get();
    if (log == nullptr || !of)
        return;
    AuditRecord record = requestRecord("write-result", request);
    record.number("of", static_cast<std::int64_t>(*of))
        .number("status", std::int64_t{httpStatus::codeOf(status)});
    if (!message.empty())
        record.text("message", message);
    log->append(record);
}

void auditRefusedWrite(const RequestContext& request, const HttpError& error) {
    if (AuditLog* log = request.configuration.auditLog.get()) {
        AuditRecord record = requestRecord("write", request);
        record.number("status", std::int64_t{httpStatus::codeOf(error.status)})
            .text("message", error.message);
        log->append(record);
    }
}

void auditAuthenticationRefusal(const RequestContext& request, const AuthenticationError& error) {
    AuditLog* log = request.configuration.auditLog.get();
    if (log == nullptr)
        return;
    switch (error.kind) {
    case AuthenticationError::Kind::unauthorized:
        log->countAuthenticationFailure(addressOf(httplib_get_client(request.connection)),
                                        error.message());
        break;
    case AuthenticationError::Kind::forbidden: {
        AuditRecord record = requestRecord("refused", request);
        record.number("status", 403).text("message", error.message());
        log->append(record);
        break;
    }
    // A malformed header, or keys not there yet: nothing about the token to record.
    case AuthenticationError::Kind::badRequest:
    case AuthenticationError::Kind::unavailable:
        break;
    }
}

} // namespace korvane::plugins::webService
