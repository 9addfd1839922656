/*
 * Answers a write of one endpoint: the JSON body is decoded to a BodyValue, recorded for the
 * audit, handed to the element's write handle, and the outcome recorded and answered. Failures
 * leave as exceptions; success is answered with 204, or with the value read back when the client
 * asks for it and may read it. Parsing and writing are separate functions that send no answer
 * themselves, so they can be used without handleWrite.
 */
#include "http/Write.hpp"

#include "http/AccessCheck.hpp"
#include "http/Audit.hpp"
#include "http/BodyReader.hpp"
#include "http/HttpError.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpStatus.hpp"
#include "http/JsonBody.hpp"
#include "http/ReadBack.hpp"

#include <korvane/data/error.hpp>
#include <korvane/utils/numeric/parse_number.hpp>

#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace korvane::plugins::webService {

namespace decoder = korvane::utils::json::decoder;

namespace {

constexpr const char* kWriteErrorText = "write error";

// A JSON number as the write handle gets it: a double when the text has a fraction or an
// exponent, else a signed integer when it is negative and an unsigned one otherwise.
BodyValue decodeNumber(const decoder::Value& value) {
    const std::string_view text = value.parseNumberString();
    const bool negative = text.starts_with('-');
    const std::size_t digitsBegin = negative ? 1 : 0;
    std::size_t digitsEnd = digitsBegin;
    // Finds the end of the leading digits; the character there decides between integer and
    // floating point, so "1e3" becomes a double and "1000" an integer.
    while (digitsEnd < text.size() && text[digitsEnd] >= '0' && text[digitsEnd] <= '9') {
        ++digitsEnd;
    }
    if (digitsEnd < text.size() &&
        (text[digitsEnd] == '.' || text[digitsEnd] == 'e' || text[digitsEnd] == 'E')) {
        double number = 0;
        if (korvane::utils::numeric::parseNumber(text, number) != std::errc{}) {
            value.throwRangeError();
        }
        return number;
    }
    if (digitsEnd == digitsBegin) {
        value.throwRangeError();
    }
    // The largest magnitude allowed: 2^63 for a negative number, one more than the largest
    // positive signed value, and 2^64 - 1 otherwise.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : UINT64_MAX;
    std::uint64_t magnitude = 0;
    for (std::size_t i = digitsBegin; i < digitsEnd; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tests before multiplying, so that the product cannot overflow. After
        // 1844674407370955161, a digit 5 passes and gives exactly UINT64_MAX; for a digit 6 the
        // quotient is one smaller, and the number is refused.
        if (magnitude > (limit - digit) / 10) {
            value.throwRangeError();
        }
        magnitude = magnitude * 10 + digit;
    }
    // The sign alone picks the type: "-0" gives a signed 0, "0" an unsigned one.
    if (negative) {
        // Unsigned negation then conversion wraps modulo 2^64, which also gives the smallest
        // value, whose magnitude has no positive counterpart.
        return static_cast<std::int64_t>(-magnitude);
    }
    return magnitude;
}

} // namespace

// Reports a failure in the outcome instead of throwing, sorted by cause: a value the element does
// not accept gives 422, a vanished element 410, and any other error 500.
WriteOutcome writeValue(const Endpoint& endpoint, const BodyValue& value) {
    const std::error_code result = endpoint.writeHandle.write(value);
    using Error = korvane::data::WriteHandle::Error;
    if (!result)
        return {result, httpStatus::kNoContent, {}};
    if (result == Error::wrongType || result == Error::outOfRange || result == Error::invalidText)
        return {result, httpStatus::kUnprocessableContent, result.message()};
    if (result == Error::elementGone)
        return {result, httpStatus::kGone, result.message()};
    // std::system_error appends ": " and the error's message to the text.
    return {result, httpStatus::kInternalServerError,
            std::system_error(result, kWriteErrorText).what()};
}

void handleWrite(const RequestContext& request, const Endpoint& endpoint) {
    // Decoded where the kit holds the body, which is freed before the element takes the value.
    const BodyValue value =
        beforeWrite(request, [&] { return decodePayload(request, &parseWriteBody); });
    // Recorded before the element is touched; `record` ties the result, recorded below for success
    // and failure alike, to this entry.
    const auto record = auditWrite(request, endpoint, value);
    const WriteOutcome outcome = writeValue(endpoint, value);
    auditWriteResult(request, record, outcome.status, outcome.message);
    // Built from the same error and text as the outcome's message, so the exception reads the same
    // as the audit's result.
    if (outcome.status == httpStatus::kInternalServerError)
        throw std::system_error(outcome.error, kWriteErrorText);
    if (outcome.error)
        throw HttpError(outcome.status, outcome.message, "");
    // The element has already taken the value, so nothing here may fail the write: whichever
    // condition is false, the answer falls back to 204. Read access is checked separately, since
    // permission to write does not imply it. answerReadBack comes last because it sends the
    // answer.
    if (asksForRepresentation(request.http.headers()) &&
        (endpoint.flags & Endpoint::kReadable) != 0 &&
        mayAccess(request, *request.http.path(), AccessKind::read) &&
        answerReadBack(request, endpoint))
        return;
    writeResponse(request, HttpResponse{.status = httpStatus::kNoContent,
                                        .omitContentLength = true,
                                        .corsHeaders = request.corsHeaders});
}

BodyValue parseWriteBody(decoder::Document& document) {
    return parseWriteValue(document.read());
}

// Accepts an object with exactly one member, "value": {"value": 21.5} gives a double, {"value": 3}
// an unsigned integer. Errors carry the location of the offending part of the text.
BodyValue parseWriteValue(const decoder::Value& body) {
    const decoder::Object object = body.asObject();
    BodyValue value;
    for (auto& member : object) {
        if (member.name != "value") {
            decoder::throwWithLocation(
                member.name.location(),
                HttpError(httpStatus::kUnprocessableContent,
                          "unsupported key \"" + member.name.str() + "\" in JSON object", ""));
        }
        // `value` holds monostate until the key has been seen, so a repeat is noticed even after
        // false, 0 or an empty string.
        if (!std::holds_alternative<std::monostate>(value)) {
            decoder::throwWithLocation(
                member.name.location(),
                std::runtime_error("duplicate \"value\" key in JSON object"));
        }
        switch (member.value.getType()) {
        case decoder::Value::Type::string:
            value = member.value.asString();
            break;
        case decoder::Value::Type::boolean:
            value = member.value.asBoolean();
            break;
        case decoder::Value::Type::number:
            value = decodeNumber(member.value);
            break;
        // Null is refused like arrays and objects, not taken as a missing value; thus each case
        // that goes on has set `value`.
        case decoder::Value::Type::null:
        case decoder::Value::Type::array:
        case decoder::Value::Type::object:
            decoder::throwWithLocation(
                member.value.location(),
                HttpError(httpStatus::kUnprocessableContent,
                          "unsupported JSON type for \"value\" key (must be Boolean, number, or "
                          "string)",
                          ""));
        }
    }
    // Reached with nothing set only for an empty object, as any other key has already thrown.
    if (std::holds_alternative<std::monostate>(value)) {
        decoder::throwWithLocation(object.location(),
                                   HttpError(httpStatus::kUnprocessableContent,
                                             "missing \"value\" key in JSON object", ""));
    }
    return value;
}

} // namespace korvane::plugins::webService
