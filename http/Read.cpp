#include "http/Read.hpp"

#include "http/AccessCheck.hpp"
#include "http/BatchLimits.hpp"
#include "http/BatchList.hpp"
#include "http/BodyReader.hpp"
#include "http/EndpointResolution.hpp"
#include "http/HttpError.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpStatus.hpp"
#include "http/JsonBody.hpp"
#include "http/RequestBudget.hpp"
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

// A text value at least this large, read from the host, is counted by the kit while its answer is
// made; smaller ones are left to the answer's own count.
constexpr std::size_t kCountedValueSize = 64 * 1024;

// The bytes a text value holds.
std::size_t textBytes(const korvane::data::Variant& value) {
    return std::visit(
        []<class Value>(const Value& text) -> std::size_t {
            if constexpr (requires {
                              text.size();
                              typename Value::value_type;
                          })
                return text.size() * sizeof(typename Value::value_type);
            else
                return 0;
        },
        value);
}

// A large value read from the host, counted against the kit's bounds while it is held, so that
// the reads that copy it are bounded whole; refused as the answer is when it does not fit. Without
// a request (a read of the Server's own, not an answer) nothing is counted.
class CountedValue {
public:
    CountedValue(korvane::libhttp::Request* request, const korvane::data::Variant& value)
        : request_(request), bytes_(request != nullptr ? textBytes(value) : 0) {
        if (bytes_ < kCountedValueSize)
            bytes_ = 0;
        else if (!request_->hold(bytes_))
            throw StringOutputStream::AnswerRefused();
    }
    ~CountedValue() {
        if (bytes_ > 0)
            request_->letGo(bytes_);
    }
    CountedValue(const CountedValue&) = delete;
    CountedValue& operator=(const CountedValue&) = delete;

private:
    korvane::libhttp::Request* request_;
    std::size_t bytes_;
};

std::string readErrorMessage(std::string_view batchPath, std::string_view attribute) {
    std::string message;
    if (!batchPath.empty()) {
        message.append(batchPath).append("#");
    }
    return message.append(attribute).append(": read error");
}

void writeEndpointMembers(encoder::Object& object, const std::vector<std::string>& readAttributes,
                          const Endpoint& endpoint, std::string_view batchPath,
                          korvane::libhttp::Request* request) {
    for (std::size_t i = 0; i < readAttributes.size(); ++i) {
        const korvane::data::ReadHandle& handle = endpoint.readHandles[i];
        if (handle == korvane::data::ReadHandle::Error::unknownAttribute) {
            continue;
        }
        // Gone with its count once it is written.
        korvane::data::Variant value;
        if (const std::error_code error = handle.read(value)) {
            throw std::system_error(error, readErrorMessage(batchPath, readAttributes[i]));
        }
        const CountedValue counted(request, value);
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
    // Charged one request on its head; its other endpoints are known only now.
    if (!paths.empty())
        addToRequestBudget(request, paths.size() - 1, false);
    writeReadResponse(request, resolveBatchEntries(request.configuration, std::move(paths)));
}

std::string endpointJson(const std::vector<std::string>& readAttributes, const Endpoint& endpoint,
                         std::string_view batchPath) {
    StringOutputStream stream;
    {
        encoder::Document document(stream, encoder::Document::Format::compact);
        {
            encoder::Object object = document.asObject();
            writeEndpointMembers(object, readAttributes, endpoint, batchPath, nullptr);
        }
        document.close();
    }
    return std::string(stream.written());
}

void writeReadResponse(const RequestContext& request, const ReadTarget& target,
                       std::string_view extraHeaders) {
    const std::vector<std::string>& readAttributes = request.configuration.readAttributes;
    const auto* batch = std::get_if<std::vector<BatchEntry>>(&target);
    // Built once, in the kit's answer and with room in front for the response head, so it is sent
    // without a copy and counts against the kit's bounds as it grows; a batch starts with room
    // for objects of a typical size, so it seldom has to grow.
    std::optional<StringOutputStream> made;
    try {
        StringOutputStream& stream =
            made.emplace(&request.http, kResponseHeadroom + request.corsHeaders.size(),
                         batch ? kMaxBatchAnswerSize : StringOutputStream::kLargestSize,
                         batch ? batch->size() * kTypicalObjectSize : 0);
        encoder::Document document(stream, encoder::Document::Format::compact);
        if (batch == nullptr) {
            encoder::Object object = document.asObject();
            writeEndpointMembers(object, readAttributes,
                                 std::get<std::reference_wrapper<const Endpoint>>(target), {},
                                 &request.http);
        } else {
            encoder::Array array = document.asArray();
            for (const BatchEntry& entry : *batch) {
                encoder::Object object = array.addObject();
                writeEndpointMembers(object, readAttributes, entry.endpoint, entry.path,
                                     &request.http);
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
    // Made in the answer space with room in front: the kit frames the head there.
    writeResponse(request, HttpResponse{.status = httpStatus::kOk,
                                        .body = made->written(),
                                        .contentType = kJsonContentType,
                                        .extraHeaders = extraHeaders,
                                        .corsHeaders = request.corsHeaders});
}

} // namespace korvane::plugins::webService
