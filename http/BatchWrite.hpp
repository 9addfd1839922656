#pragma once

#include "http/BodyValue.hpp"
#include "http/ReadTarget.hpp"
#include "http/RequestContext.hpp"
#include "http/Write.hpp"

#include <korvane/utils/json/decoder.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::plugins::webService {

// A batch write: endpoints below one directory written in one request, in the order its body
// names them, each answered as its own single write would be. The batch is judged whole before
// anything is written (its body, the access rules, every endpoint), then carried out to its end:
//
//     BatchWriteBody batch = decodeJsonBody(body, &parseBatchWriteBody, "/plant/");
//     // ... the access rules for batch.paths ...
//     const auto entries = resolveBatchEntries(configuration, batch.paths, Endpoint::kWritable);
//     BatchWriteAnswer answer = carryOutBatchWrite(entries, batch.values, "/plant/", audit,
//                                                  attributes, {});
//     // 200, {"setpoint": {"status": 204}, "line1/speed": {"status": 422, "message": "..."}}

// What a batch write's body asks for: the full paths in request order, none twice, and the value
// to write to each.
struct BatchWriteBody {
    std::vector<std::string> paths;
    std::vector<BodyValue> values;
};

// The body of a batch write below `directory`, a JSON object from relative paths (as a batch
// read's body writes them) to write bodies; a body parser for decodeJsonBody. Refuses JSON that
// does not parse and a path that a batch read refuses (400), more than kMaxBatchItems entries
// (413), no entry or one path twice (422), and a write body that a single write refuses, with
// its status and message after the entry's path.
BatchWriteBody parseBatchWriteBody(korvane::utils::json::decoder::Document& document,
                                   std::string_view directory);

// What a batch write needs of the audit trail: each write's two records, as a single write's.
class WriteAudit {
public:
    virtual ~WriteAudit() = default;
    // Records the write before the element is touched; throws HttpError (503) when it cannot.
    // Returns the record's "seq" (none without a trail).
    virtual std::optional<std::uint64_t> recordWrite(const BatchEntry& entry,
                                                     const BodyValue& value) = 0;
    // Records how the element's write handle answered the write recorded as `of`.
    virtual void recordResult(std::optional<std::uint64_t> of, const BatchEntry& entry,
                              const WriteOutcome& outcome) = 0;
};

// A batch write's answer.
struct BatchWriteAnswer {
    std::string_view status = {};
    std::string_view extraHeaders = {};
    std::string body = {};
};

// Writes `values[i]` to `entries[i]`, in order and each one, and answers 200 with an object from
// each relative path (below `directory`) to its result: {"status": 204}, or the status and
// "message" a single write gets. Once a record cannot be written, that write and every later one
// is refused with 503. When the value read back was asked for, `readBack` says for each entry
// whether it may be read (its endpoint readable, the access rules letting the token read it):
// each such entry that was written carries its endpoint's object as a read answers it under
// "read". Empty: nothing is read back.
BatchWriteAnswer carryOutBatchWrite(std::span<const BatchEntry> entries,
                                    std::span<const BodyValue> values, std::string_view directory,
                                    WriteAudit& audit,
                                    const std::vector<std::string>& readAttributes,
                                    const std::vector<bool>& readBack);

// Answers a POST to the batch write of `directory` (routed there on its head, where the method,
// the directory and the access rules below it were checked): its body is judged and carried out,
// in the audit trail of the request's configuration.
void handleBatchWrite(const RequestContext& request, std::string_view directory);

} // namespace korvane::plugins::webService
