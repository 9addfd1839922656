#include "http/Audit.hpp"

#include "audit/AuditLog.hpp"
#include "auth/AuthenticationError.hpp"
#include "auth/Principal.hpp"
#include "http/HttpError.hpp"
#include "http/HttpStatus.hpp"
#include "http/Read.hpp"
#include "http/ServerConfiguration.hpp"
#include "libhttp/HttpsKit.hpp"

#include <string>

namespace korvane::plugins::webService {

namespace {

// The most bytes of a value a record holds; a longer one is kept as its front, its length and
// its SHA-256, so that a large write costs the trail no copy of its size.
constexpr std::size_t kValueLimit = 4096;

std::string_view methodOf(const RequestContext& request) {
    return request.http.method();
}

std::string_view pathOf(const RequestContext& request) {
    return request.http.path().value_or("");
}

std::string_view subjectOf(const RequestContext& request) {
    return request.principal != nullptr ? request.principal->textClaim("sub") : "";
}

// A record of the request: who sent it from where, and what it asked for (`path`, or the
// request's own when empty).
AuditRecord requestRecord(std::string_view event, const RequestContext& request,
                          std::string_view path = {}) {
    AuditRecord record(event);
    record.text("client", request.http.client())
        .clientText("method", methodOf(request))
        .clientText("path", path.empty() ? pathOf(request) : path);
    const korvane::libhttp::ClientCertificate& certificate = request.http.certificate();
    if (!certificate.thumbprint.empty())
        record.json("clientCertificate",
                    clientCertificateJson(certificate.subject, certificate.thumbprint));
    if (request.principal != nullptr) {
        for (const std::string name : {"iss", "sub", "jti"}) {
            if (const std::string_view value = request.principal->textClaim(name); !value.empty())
                record.clientText(name, value);
        }
    }
    return record;
}

// The value as a member: its JSON, or for a large one its front, length and SHA-256 (of the
// text's UTF-8 for a text, of the JSON otherwise).
void addValue(AuditRecord& record, std::string_view name, const korvane::data::Variant& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        if (text->size() > kValueLimit) {
            record.clientText(name, *text, kValueLimit);
            return;
        }
    } else if (const auto* text = std::get_if<std::u8string>(&value)) {
        if (text->size() > kValueLimit) {
            record.clientText(
                name, std::string_view(reinterpret_cast<const char*>(text->data()), text->size()),
                kValueLimit);
            return;
        }
    }
    const std::string json = valueJson(value);
    if (json.size() > kValueLimit)
        record.clientText(name, json, kValueLimit);
    else
        record.json(name, json);
}

// Sums a refusal of the request in the trail, with the path of the first one of its sum.
void countRefusal(AuditLog& log, const RequestContext& request, std::string_view event, int status,
                  std::string_view reason) {
    log.countRefusal({.event = event,
                      .client = clientAddress(request.http.client()),
                      .subject = subjectOf(request),
                      .reason = reason},
                     [&](AuditRecord& record) {
                         record.number("status", status)
                             .clientText("method", methodOf(request))
                             .clientText("path", pathOf(request));
                     });
}

} // namespace

std::optional<std::uint64_t> auditWrite(const RequestContext& request, const Endpoint& endpoint,
                                        const BodyValue& value, std::string_view path) {
    AuditLog* log = request.configuration.auditLog.get();
    if (log == nullptr)
        return std::nullopt;
    AuditRecord record = requestRecord("write", request, path);
    addValue(record, "value", value);
    korvane::data::Variant before;
    if ((endpoint.flags & Endpoint::kReadable) != 0 &&
        !endpoint.readHandles[kValueAttribute].read(before)) {
        try {
            addValue(record, "before", before);
        } catch (const std::runtime_error&) {
            // A type that has no JSON form is left out.
        }
    }
    const auto seq = log->append(record, AuditLog::kDurable);
    if (!seq)
        throw HttpError(httpStatus::kServiceUnavailable, kUnrecordedWrite, "");
    return seq;
}

void auditWriteResult(const RequestContext& request, std::optional<std::uint64_t> of,
                      std::string_view status, std::string_view message, std::string_view path) {
    AuditLog* log = request.configuration.auditLog.get();
    if (log == nullptr || !of)
        return;
    AuditRecord record = requestRecord("write-result", request, path);
    record.number("of", static_cast<std::int64_t>(*of))
        .number("status", std::int64_t{httpStatus::codeOf(status)});
    if (!message.empty())
        record.clientText("message", message);
    log->appendResult(record, *of);
}

void auditRefusedWrite(const RequestContext& request, const HttpError& error) {
    if (AuditLog* log = request.configuration.auditLog.get())
        countRefusal(*log, request, "write-refusals", httpStatus::codeOf(error.status),
                     error.message);
}

std::string_view clientAddress(std::string_view client) {
    const auto colon = client.rfind(':');
    return colon == std::string_view::npos ? client : client.substr(0, colon);
}

void auditBudgetRefusal(const RequestContext& request) {
    if (AuditLog* log = request.configuration.auditLog.get())
        countRefusal(*log, request, "budget-refusals", 429, "request budget spent");
}

void auditAuthenticationRefusal(const RequestContext& request, const AuthenticationError& error) {
    AuditLog* log = request.configuration.auditLog.get();
    if (log == nullptr)
        return;
    switch (error.kind) {
    case AuthenticationError::Kind::unauthorized:
        log->countRefusal({.event = "authentication-failures",
                           .client = clientAddress(request.http.client()),
                           .subject = {},
                           .reason = error.message()});
        break;
    case AuthenticationError::Kind::forbidden:
        countRefusal(*log, request, "refusals", 403, error.message());
        break;
    // A malformed header, or keys not there yet: nothing about the token to record.
    case AuthenticationError::Kind::badRequest:
    case AuthenticationError::Kind::unavailable:
        break;
    }
}

} // namespace korvane::plugins::webService
