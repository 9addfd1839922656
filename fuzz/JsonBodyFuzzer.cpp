// Feeds any request body to the write and batch body parsers through decodeJsonBody. A body is
// either accepted or refused with an HttpError: "400 Bad Request" with a message that names its
// line, "422 Unprocessable Content", or for a batch of too many items "413 Payload Too Large";
// nothing else may come out.
#include "http/BatchList.hpp"
#include "http/HttpError.hpp"
#include "http/JsonBody.hpp"
#include "http/Write.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

namespace {

using korvane::plugins::webService::BodyValue;
using korvane::plugins::webService::HttpError;

void checkRefusal(const HttpError& error) {
    const bool located = error.status == "400 Bad Request" && error.message.starts_with("line ");
    const bool tooMany = error.status == "413 Payload Too Large" &&
                         error.message == "batch names more than 100000 endpoints";
    if ((!located && !tooMany && error.status != "422 Unprocessable Content") ||
        !error.extraHeaders.empty()) {
        std::abort();
    }
}

void checkWriteBody(std::string_view body) {
    try {
        const BodyValue value = korvane::plugins::webService::decodeJsonBody(
            body, &korvane::plugins::webService::parseWriteBody);
        if (!std::holds_alternative<bool>(value) && !std::holds_alternative<std::int64_t>(value) &&
            !std::holds_alternative<std::uint64_t>(value) &&
            !std::holds_alternative<double>(value) && !std::holds_alternative<std::string>(value)) {
            std::abort();
        }
    } catch (const HttpError& error) {
        checkRefusal(error);
    }
}

void checkBatchBody(std::string_view body, std::string_view directory) {
    try {
        for (const std::string& path : korvane::plugins::webService::decodeJsonBody(
                 body, &korvane::plugins::webService::parseBatchBody, directory)) {
            if (!path.starts_with(directory) || path.size() == directory.size() ||
                path[directory.size()] == '/' || path.back() == '/') {
                std::abort();
            }
        }
    } catch (const HttpError& error) {
        checkRefusal(error);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    checkWriteBody(body);
    checkBatchBody(body, "/plant/");
    checkBatchBody(body, "/");
    return 0;
}
