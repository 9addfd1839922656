#include "server/SampledStreams.hpp"

#include "audit/AccessLog.hpp"
#include "auth/Principal.hpp"

#include "libhttp/HttpsKit.hpp"

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace korvane::plugins::webService {

namespace {

// A stream's sink on its connection: the LiveStream writes through it into the kit's streamed
// answer, and the kit's notices reach the LiveStream through it. The kit keeps it until the
// connection has ended; what the access log names of the request is copied, since the request
// is gone by then.
class ConnectionSink final : public StreamSink, public korvane::libhttp::StreamListener {
public:
    ConnectionSink(const ServerConfiguration& configuration, const korvane::libhttp::Request& http,
                   std::string_view subject)
        : configuration_(configuration), client_(http.client()), path_(http.path().value_or("")),
          query_(http.query().value_or("")), subject_(subject),
          certificateSubject_(http.certificate().subject),
          certificateThumbprint_(http.certificate().thumbprint) {}

    // Set before the stream may use the sink.
    std::shared_ptr<korvane::libhttp::AnswerStream> answer;
    std::shared_ptr<LiveStream> stream;

    bool canTake() const override { return answer->canTake(); }
    void send(std::string bytes) override {
        const std::size_t size = bytes.size();
        if (answer->send(std::move(bytes))) {
            bytes_.fetch_add(size, std::memory_order_relaxed);
            return;
        }
        // An event the connection cannot take (its bounds, memory) is not lost quietly: the
        // stream ends, and a client that reconnects starts from a new snapshot.
        answer->close();
    }
    void close() override { answer->close(); }

    void writable() override {
        if (stream)
            stream->writable(LiveClock::now());
    }
    void gone(korvane::libhttp::StreamEnd why) noexcept override {
        try {
            if (stream) {
                stream->clientGone(why == korvane::libhttp::StreamEnd::tooSlow
                                       ? LiveMetrics::End::slowClient
                                       : LiveMetrics::End::clientGone);
                logLine();
            }
        } catch (...) {
            // Only the access log's line is lost.
        }
        stream.reset();
        answer.reset();
    }

private:
    void logLine() const {
        if (!configuration_.accessLog)
            return;
        configuration_.accessLog->write(
            {.client = client_,
             .method = "GET",
             .path = path_,
             .query = query_,
             .status = 200,
             .bytes = bytes_.load(std::memory_order_relaxed),
             .duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now() - opened_),
             .subject = subject_,
             .certificateSubject = certificateSubject_,
             .certificateThumbprint = certificateThumbprint_,
             .events = stream->eventsSent()});
    }

    const ServerConfiguration& configuration_;
    const std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
    const std::string client_;
    const std::string path_;
    const std::string query_;
    const std::string subject_;
    const std::string certificateSubject_;
    const std::string certificateThumbprint_;
    std::atomic<std::size_t> bytes_{0};
};

} // namespace

bool SampledStreams::open(const RequestContext& request, std::vector<LiveEntry> entries, bool batch,
                          std::optional<std::chrono::system_clock::time_point> expiry) const {
    auto sink = std::make_shared<ConnectionSink>(
        configuration_, request.http,
        request.principal != nullptr ? request.principal->textClaim("sub") : std::string_view());
    sink->answer = request.http.stream(sink);
    if (!sink->answer)
        throw std::bad_alloc();
    const LiveClock::time_point now = LiveClock::now();
    std::optional<LiveClock::time_point> ends;
    if (expiry)
        ends = now + std::chrono::duration_cast<LiveClock::duration>(
                         *expiry - std::chrono::system_clock::now());
    sink->stream = sampler_.open(std::move(entries), batch, *sink, ends, now);
    return sink->stream != nullptr;
}

} // namespace korvane::plugins::webService
