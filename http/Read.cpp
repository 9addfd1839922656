#include "http/Read.hpp"

#include "http/AccessCheck.hpp"
#include "http/BatchLimits.hpp"
#include "http/BatchList.hpp"
#include "http/BodyReader.hpp"
#include "http/Dispatch.hpp"
#include "http/EndpointResolution.hpp"
#include "http/HttpError.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpStatus.hpp"
#include "http/JsonBody.hpp"
#include "http/ServerConfiguration.hpp"
#include "http/StringOutputStream.hpp"

#include <korvane/data/quality.hpp>
#include <korvane/utils/core/time_point.hpp>
#include <korvane/utils/core/uuid.hpp>
#include <korvane/utils/json/encoder.hpp>
#include <korvane/utils/string/utf.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace korvane::plugins::webService {

namespace encoder = korvane::utils::json::encoder;

namespace {

// The size of a typical endpoint object in an answer: a number value, the quality and a short
// extra attribute.
constexpr std::size_t kTypicalObjectSize = 48;

// Writes one attribute value in its JSON form.
struct ValueWriter {
    encoder::Value& out;

    void operator()(bool value) { out.write(value); }
    // The host's number form; an infinite or NaN float or double is written as null.
    void operator()(std::int64_t value) { out.writeNumber(value); }
    void operator()(std::uint64_t value) { out.writeNumber(value); }
    void operator()(double value) { out.writeNumber(value); }
    void operator()(float value) { out.writeNumber(value); }
    void operator()(korvane::utils::core::TimePoint value) {
        // The extreme tick counts stand for "no time" in the host, not for a date.
        const auto ticks = value.time_since_epoch().count();
        if (ticks == std::numeric_limits<std::int64_t>::max() ||
            ticks == std::numeric_limits<std::int64_t>::min()) {
            out.write(encoder::null);
        } else {
            out.write(value, std::chrono::minutes(0));
        }
    }
    void operator()(korvane::data::Quality value) {
        out.writeStringView(korvane::data::toBasicString<char>(value));
    }
    void operator()(const std::string& value) { out.writeStringView(value); }
    void operator()(const std::u8string& value) {
        out.writeStringView(
            std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    }
    // UTF-16 or UTF-32 text, as UTF-8; wchar_t's width decides between the two.
    void operator()(const std::u16string& value) { writeText(value); }
    void operator()(const std::u32string& value) { writeText(value); }
    void operator()(const std::wstring& value) { writeText(value); }
    void operator()(const korvane::utils::core::Uuid& value) { out.write(value); }
    template <class Char> void writeText(const std::basic_string<Char>& value) {
        out.writeStringView(korvane::utils::string::toUtf8(std::basic_string_view<Char>(value)));
    }
    // Every other type, and no value at all.
    template <class Other> void operator()(const Other&) {
        throw std::runtime_error("endpoint contains unsupported data type");
    }
};

std::string readErrorMessage(std::string_view batchPath, std::string_view attribute) {
    std::string message;
    if (!batchPath.empty()) {
        message.append(batchPath).append("#");
    }
    return message.append(attribute).append(": read error");
}

void writeEndpointMembers(encoder::Object& object, const std::vector<std::string>& readAttributes,
                          const Endpoint& endpoint, std::string_view batchPath) {
    korvane::data::Variant value;
    for (std::size_t i = 0; i < readAttributes.size(); ++i) {
        const korvane::data::ReadHandle& handle = endpoint.readHandles[i];
        if (handle == korvane::data::ReadHandle::Error::unknownAttribute) {
            continue;
        }
        if (const std::error_code error = handle.read(value)) {
            throw std::system_error(error, readErrorMessage(batchPath, readAttributes[i]));
        }
        encoder::Value member = object.addMember(readAttributes[i]);
        std::visit(ValueWriter{member}, value);
    }
}

} // namespace

std::string valueJson(const korvane::data::Variant& value) {
    StringOutputStream stream;
    {
        encoder::Document document(stream, encoder::Document::Format::compact);
        encoder::Value place = document.value();
        std::visit(ValueWriter{place}, value);
        document.close();
    }
    return std::string(stream.written());
}

void handleBatchPost(const RequestContext& request, std::string_view directory) {
    // Decoded where the kit holds the body, which is freed before the answer is built.
    std::vector<std::string> paths = decodePayload(request, &parseBatchBody, directory);
    checkBatchAccess(request, paths);
    writeReadResponse(request, resolveBatchEntries(request.configuration, std::move(paths)));
}

void writeReadResponse(const RequestContext& request, const ReadTarget& target) {
    const std::vector<std::string>& readAttributes = request.configuration.readAttributes;
    const auto* batch = std::get_if<std::vector<BatchEntry>>(&target);
    // Built once, in the kit's answer and with room in front for the response head, so it is sent
    // without a copy and counts against the kit's bounds as it grows; a batch starts with room
    // for objects of a typical size, so it seldom has to grow.
    std::optional<StringOutputStream> made;
    try {
        StringOutputStream& stream =
            made.emplace(request.connection, kResponseHeadroom + request.corsHeaders.size(),
                         batch ? kMaxBatchAnswerSize : StringOutputStream::kLargestSize,
                         batch ? batch->size() * kTypicalObjectSize : 0);
        encoder::Document document(stream, encoder::Document::Format::compact);
        if (batch == nullptr) {
            encoder::Object object = document.asObject();
            writeEndpointMembers(object, readAttributes,
                                 std::get<std::reference_wrapper<const Endpoint>>(target), {});
        } else {
            encoder::Array array = document.asArray();
            for (const BatchEntry& entry : *batch) {
                encoder::Object object = array.addObject();
                writeEndpointMembers(object, readAttributes, entry.endpoint, entry.path);
            }
        }
        document.close();
    } catch (const StringOutputStream::AnswerRefused& error) {
        // The kit has answered 503 itself; this only records it.
        throw HttpError(httpStatus::kServiceUnavailable, error.what(), "");
    } catch (const StringOutputStream::LimitExceeded&) {
        // Refused when the limit is reached, so no more than the limit is ever held.
        throw HttpError(httpStatus::kUnprocessableContent,
                        "batch answer would be larger than " + std::to_string(kMaxBatchAnswerSize) +
                            " bytes",
                        "");
    }
    writeResponse(request,
                  HttpResponse{.status = httpStatus::kOk,
                               .body = made->written(),
                               .contentType = kJsonContentType,
                               .extraHeaders = kCacheControl,
                               .corsHeaders = request.corsHeaders},
                  made->front(), made->inAnswer());
}

} // namespace korvane::plugins::webService
