#include "http/BatchWrite.hpp"

#include "auth/AccessRules.hpp"
#include "http/AccessCheck.hpp"
#include "http/Audit.hpp"
#include "http/BatchLimits.hpp"
#include "http/BatchList.hpp"
#include "http/EndpointResolution.hpp"
#include "http/HttpError.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpStatus.hpp"
#include "http/JsonBody.hpp"
#include "http/Read.hpp"
#include "http/ReadBack.hpp"
#include "http/RequestBudget.hpp"
#include "http/ServerConfiguration.hpp"
#include "libhttp/HttpsKit.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace korvane::plugins::webService {

namespace decoder = korvane::utils::json::decoder;

namespace {

// A refusal of one entry of the body, which names it.
HttpError entryRefusal(std::string_view status, std::string_view path, std::string_view message) {
    std::string text;
    text.reserve(path.size() + 2 + message.size());
    text.append(path).append(": ").append(message);
    return HttpError(status, std::move(text), "");
}

// Refuses a path named twice, naming the one whose second naming comes first.
void checkUnique(const std::vector<std::string>& paths) {
    std::vector<std::size_t> order(paths.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return paths[a] < paths[b]; });
    std::size_t repeated = paths.size();
    for (std::size_t i = 1; i < order.size(); ++i)
        if (paths[order[i]] == paths[order[i - 1]])
            repeated = std::min(repeated, order[i]);
    if (repeated < paths.size())
        throw entryRefusal(httpStatus::kUnprocessableContent, paths[repeated],
                           "named more than once in the batch");
}

// A written entry's result, with the message of a write that failed.
void appendResult(std::string& body, std::string_view status, std::string_view message) {
    body.append(R"({"status":)").append(status.substr(0, 3));
    if (!message.empty())
        body.append(R"(,"message":)").append(valueJson(std::string(message)));
}

// The audit trail of the request's configuration; each record names the entry's path.
class RequestAudit final : public WriteAudit {
public:
    explicit RequestAudit(const RequestContext& request) : request_(request) {}

    std::optional<std::uint64_t> recordWrite(const BatchEntry& entry,
                                             const BodyValue& value) override {
        return auditWrite(request_, entry.endpoint, value, entry.path);
    }
    void recordResult(std::optional<std::uint64_t> of, const BatchEntry& entry,
                      const WriteOutcome& outcome) override {
        auditWriteResult(request_, of, outcome.status, outcome.message, entry.path);
    }

private:
    const RequestContext& request_;
};

// The endpoints and values of a batch write, judged whole: its body, the access rules for every
// entry, then every entry's endpoint.
std::pair<std::vector<BatchEntry>, std::vector<BodyValue>>
judgeBatchWrite(const RequestContext& request, std::string_view directory) {
    BatchWriteBody batch = decodePayload(request, &parseBatchWriteBody, directory);
    checkBatchAccess(request, batch.paths, AccessKind::write);
    return {resolveBatchEntries(request.configuration, std::move(batch.paths), Endpoint::kWritable),
            std::move(batch.values)};
}

} // namespace

BatchWriteBody parseBatchWriteBody(decoder::Document& document, std::string_view directory) {
    BatchWriteBody batch;
    const decoder::Object object = document.readAsObject();
    for (auto& member : object) {
        // Counted as the entries come, so an overlong body is refused before it is held.
        checkBatchItemCount(batch.paths.size() + 1);
        std::string path = batchBodyPath(member.name, member.name.location(), directory);
        try {
            batch.values.push_back(parseWriteValue(member.value));
        } catch (const HttpError& error) {
            throw entryRefusal(error.status, path, error.message);
        } catch (const decoder::Exception& error) {
            std::string message = path + ": " + std::string(error.message());
            if (error.location())
                decoder::throwWithLocation(error.location(), std::runtime_error(message));
            throw HttpError(httpStatus::kBadRequest, std::move(message), "");
        }
        batch.paths.push_back(std::move(path));
    }
    if (batch.paths.empty())
        throw HttpError(httpStatus::kUnprocessableContent, "batch names no endpoint to write", "");
    checkUnique(batch.paths);
    return batch;
}

BatchWriteAnswer carryOutBatchWrite(std::span<const BatchEntry> entries,
                                    std::span<const BodyValue> values, std::string_view directory,
                                    WriteAudit& audit,
                                    const std::vector<std::string>& readAttributes,
                                    const std::vector<bool>& readBack) {
    BatchWriteAnswer answer{.status = httpStatus::kOk,
                            .extraHeaders = readBack.empty() ? kCacheControl : kReadBackHeaders};
    std::string& body = answer.body;
    body.push_back('{');
    // Set once a record could not be written: no later write goes without its record.
    std::optional<HttpError> unrecorded;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const BatchEntry& entry = entries[i];
        if (i > 0)
            body.push_back(',');
        body.append(valueJson(entry.path.substr(directory.size()))).push_back(':');
        std::optional<std::uint64_t> record;
        if (!unrecorded) {
            try {
                record = audit.recordWrite(entry, values[i]);
            } catch (const HttpError& error) {
                unrecorded.emplace(error);
            }
        }
        if (unrecorded) {
            appendResult(body, unrecorded->status, unrecorded->message);
            body.push_back('}');
            continue;
        }
        const WriteOutcome outcome = writeValue(entry.endpoint, values[i]);
        audit.recordResult(record, entry, outcome);
        appendResult(body, outcome.status, outcome.message);
        if (!readBack.empty() && readBack[i] && !outcome.error) {
            // A value that cannot be read back leaves the write's result alone.
            try {
                const std::string read = endpointJson(readAttributes, entry.endpoint, entry.path);
                body.append(R"(,"read":)").append(read);
            } catch (const std::runtime_error&) {
            }
        }
        body.push_back('}');
    }
    body.push_back('}');
    return answer;
}

void handleBatchWrite(const RequestContext& request, std::string_view directory) {
    const auto [entries, values] =
        beforeWrite(request, [&] { return judgeBatchWrite(request, directory); });
    // Charged one request on its head; its other endpoints are known only now.
    addToRequestBudget(request, entries.size() - 1, false);
    // Read back only where the token could have read the value with a GET.
    std::vector<bool> mayRead;
    if (asksForRepresentation(request.http.headers()))
        for (const BatchEntry& entry : entries)
            mayRead.push_back((entry.endpoint.flags & Endpoint::kReadable) != 0 &&
                              mayAccess(request, entry.path, AccessKind::read));
    RequestAudit audit(request);
    const BatchWriteAnswer answer = carryOutBatchWrite(
        entries, values, directory, audit, request.configuration.readAttributes, mayRead);
    writeResponse(request, HttpResponse{.status = answer.status,
                                        .body = answer.body,
                                        .contentType = kJsonContentType,
                                        .extraHeaders = answer.extraHeaders,
                                        .corsHeaders = request.corsHeaders});
}

} // namespace korvane::plugins::webService
